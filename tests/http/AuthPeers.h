// Python peers that check authentication answers with code that is not ours: Digest with
// hashlib, NTLM with impacket. Each prints "READY <port>" and one line per request it judged;
// run them with PythonPeer. Shared by the HTTP client tests and the linkprobe-cli tests.
#pragma once

namespace lp::test {

// An HTTP/1.1 server that demands NTLM and checks the authenticate message with impacket's NTLM
// code. A request for an absolute URL is answered as a proxy (407, Proxy-Authenticate); a path
// with "/oem/" gets a challenge without NEGOTIATE_UNICODE; one with "/offer-digest/" is offered
// Digest as well, after Negotiate, NTLM and Basic (any answer but NTLM is challenged again). The
// scheme of every request's answer is logged ("auth=" and its first four characters). Each
// connection has its own random challenge, so the three messages must share one connection.
inline constexpr const char* kNtlmPeer = R"PY(
import argparse, base64, hashlib, os, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from impacket import ntlm

ap = argparse.ArgumentParser()
ap.add_argument('--user', default='alice')
ap.add_argument('--password', default='S3cret!')
ap.add_argument('--max-seconds', type=float, default=120.0)
a = ap.parse_args()

def log(*x):
    print(*x, flush=True)

def type2(challenge, oem):
    flags = ntlm.NTLMSSP_NEGOTIATE_NTLM | ntlm.NTLMSSP_REQUEST_TARGET | ntlm.NTLMSSP_TARGET_TYPE_DOMAIN
    flags |= ntlm.NTLM_NEGOTIATE_OEM if oem else ntlm.NTLMSSP_NEGOTIATE_UNICODE
    dom = b'TESTDOM' if oem else 'TESTDOM'.encode('utf-16le')
    m = ntlm.NTLMAuthChallenge()
    m['flags'] = flags
    m['challenge'] = challenge
    m['Version'] = b''
    m['domain_name'] = dom
    m['domain_offset'] = 48
    m['TargetInfoFields'] = b''
    m['TargetInfoFields_offset'] = 48 + len(dom)
    return m.getData()

def check_type3(raw, challenge):
    t3 = ntlm.NTLMAuthChallengeResponse()
    t3.fromString(raw)
    uni = bool(t3['flags'] & ntlm.NTLMSSP_NEGOTIATE_UNICODE)
    dec = (lambda b: b.decode('utf-16le')) if uni else (lambda b: b.decode('latin-1'))
    user, dom, nt, lm = dec(t3['user_name']), dec(t3['domain_name']), t3['ntlm'], t3['lanman']
    exp_nt, exp_lm, _ = ntlm.computeResponseNTLMv1(0, challenge, b'', '', dom, user, a.password)
    ok = nt == exp_nt and lm == exp_lm and user == a.user
    return ok, user, dom, uni, nt == exp_nt, lm == exp_lm

class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        super().setup()
        self.challenge = os.urandom(8)

    def log_message(self, *args):
        pass

    def reply(self, code, body=b'', extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        asked = self.headers.get('Connection', '') + self.headers.get('Proxy-Connection', '')
        if 'keep-alive' in asked.lower():
            self.send_header('Connection', 'keep-alive')
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        proxy = self.path.startswith('http://')
        challenge_hdr = 'Proxy-Authenticate' if proxy else 'WWW-Authenticate'
        refuse = 407 if proxy else 401
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        auth = self.headers.get('Proxy-Authorization' if proxy else 'Authorization', '')
        log('REQUEST %s %s len=%d auth=%s' % (self.command, self.path, len(body), auth[:4]))
        if not auth.startswith('NTLM '):
            offers = [(challenge_hdr, 'Negotiate'), (challenge_hdr, 'NTLM'), (challenge_hdr, 'Basic realm="ntlm-peer"')]
            if '/offer-digest/' in self.path:
                offers.append((challenge_hdr, 'Digest realm="ntlm-peer", nonce="%s", qop="auth"' % os.urandom(8).hex()))
            return self.reply(refuse, b'need NTLM\n', offers)
        raw = base64.b64decode(auth[5:])
        mtype = int.from_bytes(raw[8:12], 'little') if raw[:8] == b'NTLMSSP\0' else 0
        if mtype == 1:
            t1 = ntlm.NTLMAuthNegotiate(); t1.fromString(raw)
            log('TYPE1 flags=0x%08x len=%d' % (t1['flags'], len(body)))
            t2 = base64.b64encode(type2(self.challenge, '/oem/' in self.path)).decode()
            return self.reply(refuse, b'', [(challenge_hdr, 'NTLM ' + t2)])
        if mtype == 3:
            ok, user, dom, uni, nt_ok, lm_ok = check_type3(raw, self.challenge)
            log('TYPE3 user=%s domain=%s unicode=%s nt=%s lm=%s ok=%s method=%s body=%d' %
                (user, dom, uni, nt_ok, lm_ok, ok, self.command, len(body)))
            if ok:
                return self.reply(200, ('NTLM OK user=%s body=%d sha=%s' %
                                        (user, len(body), hashlib.sha256(body).hexdigest())).encode())
            return self.reply(refuse, b'bad NTLM response\n', [(challenge_hdr, 'NTLM')])
        return self.reply(400, b'bad NTLM message\n')

    do_GET = do_POST = do_PUT = do_HEAD = do_any

srv = ThreadingHTTPServer(('127.0.0.1', 0), H)
srv.daemon_threads = True
log('READY', srv.server_address[1])
threading.Thread(target=srv.serve_forever, kwargs={'poll_interval': 0.2}, daemon=True).start()
time.sleep(a.max_seconds)
)PY";

// An HTTP/1.1 server that demands Digest (RFC 2617, MD5) in the forms apache2 refuses to offer,
// chosen by the path: "/md5-sess/", "/noqop/" (neither algorithm nor qop), "/authint/" (qop
// "auth-int" only), else MD5 with qop "auth". "/offer-basic/" offers Basic after the Digest
// challenge, "/basic-only/" offers nothing but Basic; a Basic answer is accepted only where it
// was offered, and logged as "BASIC ok=... offered=...". A request for an absolute URL is
// answered as a proxy (407). Checks the answer with hashlib, saying which form of H(A1)
// matched, and echoes the body on success.
inline constexpr const char* kDigestPeer = R"PY(
import argparse, base64, hashlib, os, re, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument('--user', default='bob')
ap.add_argument('--password', default='s3cret')
ap.add_argument('--realm', default='digest-realm')
ap.add_argument('--max-seconds', type=float, default=120.0)
a = ap.parse_args()
md5 = lambda b: hashlib.md5(b).hexdigest()
nonces = set()

def log(*x):
    print(*x, flush=True)

def challenge(path):
    n = os.urandom(12).hex(); nonces.add(n)
    algorithm, qop = 'MD5', 'auth'
    if '/md5-sess/' in path: algorithm = 'MD5-sess'
    if '/noqop/' in path: algorithm, qop = None, None
    if '/authint/' in path: qop = 'auth-int'
    parts = ['realm="%s"' % a.realm, 'nonce="%s"' % n, 'opaque="0pa9ue"']
    if algorithm: parts.append('algorithm=%s' % algorithm)
    if qop: parts.append('qop="%s"' % qop)
    return 'Digest ' + ', '.join(parts)

def challenges(path):
    basic = 'Basic realm="%s"' % a.realm
    if '/basic-only/' in path: return [basic]
    if '/offer-basic/' in path: return [challenge(path), basic]
    return [challenge(path)]

def params(v):
    return {k.lower(): (q if u is None or u == '' else u)
            for k, q, u in re.findall(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]*))', v)}

def verify(p, method):
    if p.get('username') != a.user or p.get('realm') != a.realm or p.get('nonce') not in nonces:
        return None
    base = hashlib.md5(('%s:%s:%s' % (a.user, a.realm, a.password)).encode('latin-1'))
    tail = (':%s:%s' % (p['nonce'], p.get('cnonce', ''))).encode('latin-1')
    if p.get('algorithm', '').lower() == 'md5-sess':
        forms = [('sess-hex', md5(base.hexdigest().encode() + tail)), ('sess-binary', md5(base.digest() + tail))]
    else:
        forms = [('plain', base.hexdigest())]
    ha2 = md5(('%s:%s' % (method, p.get('uri', ''))).encode('latin-1'))
    for name, ha1 in forms:
        if p.get('qop'):
            s = '%s:%s:%s:%s:%s:%s' % (ha1, p['nonce'], p.get('nc', ''), p.get('cnonce', ''), p['qop'], ha2)
        else:
            s = '%s:%s:%s' % (ha1, p['nonce'], ha2)
        if md5(s.encode('latin-1')) == p.get('response'):
            return name
    return None

class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_any(self):
        proxy = self.path.startswith('http://')
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        v = self.headers.get('Proxy-Authorization' if proxy else 'Authorization', '')
        form = None
        if v[:7].lower() == 'digest ':
            p = params(v[7:])
            form = verify(p, self.command)
            log('AUTH ok=%s form=%s user=%s uri=%s alg=%s qop=%s nc=%s opaque=%s method=%s path=%s body=%d' % (
                form is not None, form, p.get('username'), p.get('uri'), p.get('algorithm'), p.get('qop'),
                p.get('nc'), p.get('opaque'), self.command, self.path, len(body)))
        elif v[:6].lower() == 'basic ':
            user, _, password = base64.b64decode(v[6:]).decode('latin-1').partition(':')
            ok = user == a.user and password == a.password
            offered = '/offer-basic/' in self.path or '/basic-only/' in self.path
            log('BASIC ok=%s offered=%s user=%s method=%s path=%s body=%d' % (
                ok, offered, user, self.command, self.path, len(body)))
            if ok and offered: form = 'basic'
        else:
            log('PLAIN method=%s path=%s body=%d' % (self.command, self.path, len(body)))
        if form is not None:
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers(); self.wfile.write(body); return
        msg = b'auth required\n'
        self.send_response(407 if proxy else 401)
        for c in challenges(self.path):
            self.send_header('Proxy-Authenticate' if proxy else 'WWW-Authenticate', c)
        self.send_header('Content-Length', str(len(msg)))
        self.end_headers(); self.wfile.write(msg)
    do_GET = do_POST = do_PUT = do_HEAD = do_any

srv = ThreadingHTTPServer(('127.0.0.1', 0), H)
srv.daemon_threads = True
log('READY', srv.server_address[1])
threading.Thread(target=srv.serve_forever, kwargs={'poll_interval': 0.2}, daemon=True).start()
time.sleep(a.max_seconds)
)PY";

} // namespace lp::test

namespace lp::test {

// An HTTP/1.1 server on the address given with --host, with the accounts given as --account
// NAME:PASSWORD. The first part of a path names what it demands: "/open/" nothing, "/basic/",
// "/digest/" (MD5, qop auth, checked with hashlib) or "/ntlm/" (checked with impacket). Once a
// request has what it demands, a query "to=URL" (percent-encoded) is answered with a 302 to URL,
// else a 200 whose body names the host, the path and the user. Every request is logged as
// "SEEN <host> <tls|plain> <path> auth=<what came>", where what came is "-", "Basic user:pass",
// "Digest user=NAME", "NTLM1" or "NTLM3 user=NAME", and every accepted answer as
// "PASS <scheme> user=NAME". With --cert and --key the same port speaks TLS to a client that
// begins with a TLS handshake and plain HTTP to any other.
inline constexpr const char* kOriginPeer = R"PY(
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
)PY";

} // namespace lp::test
