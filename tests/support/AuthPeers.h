// Python peers that check authentication answers with code that is not ours: Digest with
// hashlib, NTLM with impacket. Each is a script beside the other peers (tests/socket/peers); it
// prints "READY <port>" and one line per request it judged. Run them with PythonPeer. Shared by
// the HTTP client tests and the linkprobe-cli tests.
#pragma once

#include "support/ChildProcess.h"
#include "support/ServerPeers.h"

namespace lp::test {

// NTLM (v1) as a server, or as a proxy for an absolute URL; options --user, --password.
inline const PeerScriptFile kNtlmPeer{PeerScript("ntlm_auth_peer.py")};

// Digest MD5 in the forms apache2 does not offer (md5-sess, no qop, auth-int), as a server or a
// proxy; options --user, --password, --realm.
inline const PeerScriptFile kDigestPeer{PeerScript("digest_auth_peer.py")};

// Basic, Digest and NTLM by path on one address (--host), plain and TLS on one port; options
// --account NAME:PASSWORD, --cert, --key.
inline const PeerScriptFile kOriginPeer{PeerScript("origin_auth_peer.py")};

} // namespace lp::test
