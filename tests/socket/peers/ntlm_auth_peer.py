#!/usr/bin/python3
"""An HTTP/1.1 server that demands NTLM and checks the authenticate message with impacket's NTLM
code, for the HTTP client and linkprobe-cli tests.

Binds 127.0.0.1 port 0 and prints "READY <port>", then one line per request it judged. A request
for an absolute URL is answered as a proxy (407, Proxy-Authenticate); a path with "/oem/" gets a
challenge without NEGOTIATE_UNICODE; one with "/offer-digest/" is offered Digest as well, after
Negotiate, NTLM and Basic (any answer but NTLM is challenged again). The scheme of every
request's answer is logged ("auth=" and its first four characters). Each connection has its own
random challenge, so the three messages must share one connection.
"""
import argparse, base64, hashlib, os, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from impacket import ntlm

ap = argparse.ArgumentParser()
ap.add_argument('--user', default='alice')
ap.add_argument('--password', default='S3cret!')
ap.add_argument('--max-seconds', type=float, default=120.0)
# A request that asks for keep-alive is answered without a Connection field: an HTTP/1.1 answer
# keeps its connection without one.
ap.add_argument('--no-keep-alive-field', action='store_true')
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
            # As a proxy too: an HTTP/1.0 request asks with Proxy-Connection there.
            self.close_connection = False
            if not a.no_keep_alive_field:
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
