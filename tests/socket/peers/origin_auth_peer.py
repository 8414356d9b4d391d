#!/usr/bin/python3
"""An HTTP/1.1 server on the address given with --host, with the accounts given as --account
NAME:PASSWORD, for the tests of which origin a client's credentials go to.

Binds port 0 and prints "READY <port>". The first part of a path names what it demands: "/open/"
nothing, "/basic/", "/digest/" (MD5, qop auth, checked with hashlib) or "/ntlm/" (checked with
impacket). Once a request has what it demands, a query "to=URL" (percent-encoded) is answered
with a 302 to URL, else a 200 whose body names the host, the path and the user. Every request is
logged as "SEEN <host> <tls|plain> <path> auth=<what came>", where what came is "-",
"Basic user:pass", "Digest user=NAME", "NTLM1" or "NTLM3 user=NAME", and every accepted answer as
"PASS <scheme> user=NAME". With --cert and --key the same port speaks TLS to a client that begins
with a TLS handshake and plain HTTP to any other.
"""
import argparse, base64, hashlib, os, re, socket, ssl, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument('--host', default='127.0.0.1')
ap.add_argument('--account', action='append', default=[])
ap.add_argument('--cert')
ap.add_argument('--key')
ap.add_argument('--max-seconds', type=float, default=120.0)
a = ap.parse_args()
accounts = dict(x.split(':', 1) for x in a.account)
realm = 'origin-realm'
tls = None
if a.cert:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(a.cert, a.key)

def log(*x):
    print(*x, flush=True)

md5 = lambda b: hashlib.md5(b).hexdigest()

def digest_ok(v, method):
    p = {k.lower(): (q if u is None or u == '' else u)
         for k, q, u in re.findall(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]*))', v)}
    user = p.get('username', '')
    if user not in accounts or p.get('realm') != realm:
        return user, False
    ha1 = md5(('%s:%s:%s' % (user, realm, accounts[user])).encode('latin-1'))
    ha2 = md5(('%s:%s' % (method, p.get('uri', ''))).encode('latin-1'))
    s = '%s:%s:%s:%s:%s:%s' % (ha1, p.get('nonce'), p.get('nc', ''), p.get('cnonce', ''), p.get('qop', ''), ha2)
    return user, md5(s.encode('latin-1')) == p.get('response')

def ntlm_challenge(challenge):
    from impacket import ntlm
    m = ntlm.NTLMAuthChallenge()
    m['flags'] = ntlm.NTLMSSP_NEGOTIATE_NTLM | ntlm.NTLMSSP_REQUEST_TARGET | ntlm.NTLMSSP_NEGOTIATE_UNICODE
    m['challenge'] = challenge
    m['Version'] = b''
    m['domain_name'] = 'ORIGIN'.encode('utf-16le')
    m['domain_offset'] = 48
    m['TargetInfoFields'] = b''
    m['TargetInfoFields_offset'] = 48 + 12
    return m.getData()

def ntlm_ok(raw, challenge):
    from impacket import ntlm
    t3 = ntlm.NTLMAuthChallengeResponse()
    t3.fromString(raw)
    user, dom = t3['user_name'].decode('utf-16le'), t3['domain_name'].decode('utf-16le')
    if user not in accounts:
        return user, False
    nt, lm, _ = ntlm.computeResponseNTLMv1(0, challenge, b'', '', dom, user, accounts[user])
    return user, t3['ntlm'] == nt and t3['lanman'] == lm

class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        self.challenge = os.urandom(8)
        self.tls = False
        if tls is not None and self.request.recv(1, socket.MSG_PEEK) == b'\x16':
            self.request = tls.wrap_socket(self.request, server_side=True)
            self.tls = True
        super().setup()

    def finish(self):
        super().finish()
        if self.tls:
            self.request.close()

    def log_message(self, *args):
        pass

    def reply(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        if 'keep-alive' in self.headers.get('Connection', '').lower():
            self.send_header('Connection', 'keep-alive')
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n:
            self.rfile.read(n)
        url = urllib.parse.urlsplit(self.path)
        want = url.path.split('/')[1] if url.path.count('/') >= 2 else 'open'
        v = self.headers.get('Authorization', '')
        word = v.split(' ', 1)[0].lower()
        user, ok, seen = '', False, '-'
        if word == 'basic':
            user, _, password = base64.b64decode(v[6:]).decode('latin-1').partition(':')
            seen = 'Basic %s:%s' % (user, password)
            ok = want == 'basic' and accounts.get(user) == password
        elif word == 'digest':
            user, ok = digest_ok(v[7:], self.command)
            seen = 'Digest user=%s' % user
            ok = ok and want == 'digest'
        elif word == 'ntlm':
            raw = base64.b64decode(v[5:])
            kind = int.from_bytes(raw[8:12], 'little') if raw[:8] == b'NTLMSSP\0' else 0
            if kind == 1:
                seen = 'NTLM1'
            elif kind == 3:
                user, ok = ntlm_ok(raw, self.challenge)
                seen = 'NTLM3 user=%s' % user
                ok = ok and want == 'ntlm'
            else:
                seen = 'NTLM?'
        log('SEEN %s %s %s auth=%s' % (a.host, 'tls' if self.tls else 'plain', self.path, seen))
        if want == 'ntlm' and seen == 'NTLM1':
            t2 = base64.b64encode(ntlm_challenge(self.challenge)).decode()
            return self.reply(401, b'', [('WWW-Authenticate', 'NTLM ' + t2)])
        if want != 'open' and not ok:
            offer = {'basic': 'Basic realm="%s"' % realm,
                     'digest': 'Digest realm="%s", nonce="%s", qop="auth"' % (realm, os.urandom(8).hex()),
                     'ntlm': 'NTLM'}.get(want, 'Basic realm="%s"' % realm)
            return self.reply(401, ('auth required at %s\n' % a.host).encode(), [('WWW-Authenticate', offer)])
        if want != 'open':
            log('PASS %s user=%s' % (want, user))
        to = urllib.parse.parse_qs(url.query).get('to')
        if to:
            return self.reply(302, b'moved\n', [('Location', to[0])])
        self.reply(200, ('OK %s %s user=%s\n' % (a.host, url.path, user)).encode())

    do_GET = do_POST = do_HEAD = do_any

srv = ThreadingHTTPServer((a.host, 0), H)
srv.daemon_threads = True
log('READY', srv.server_address[1])
threading.Thread(target=srv.serve_forever, kwargs={'poll_interval': 0.2}, daemon=True).start()
time.sleep(a.max_seconds)
