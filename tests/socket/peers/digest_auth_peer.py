#!/usr/bin/python3
"""An HTTP/1.1 server that demands Digest (RFC 2617, MD5) in the forms apache2 refuses to offer,
for the HTTP client and linkprobe-cli tests.

Binds 127.0.0.1 port 0 and prints "READY <port>", then one line per request it judged. The form
is chosen by the path: "/md5-sess/", "/noqop/" (neither algorithm nor qop), "/authint/" (qop
"auth-int" only), else MD5 with qop "auth". "/offer-basic/" offers Basic after the Digest
challenge, "/basic-only/" offers nothing but Basic; a Basic answer is accepted only where it was
offered, and logged as "BASIC ok=... offered=...". A request for an absolute URL is answered as a
proxy (407). Checks the answer with hashlib, saying which form of H(A1) matched, and echoes the
body on success.
"""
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
