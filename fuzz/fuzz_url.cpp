// ParseURL and ResolveReference. Input: the base path, a line feed, then the URL (no line
// feed: the URL alone).
#include "fuzz/FuzzTarget.h"
#include "http/IcsUrl.h"

namespace {

bool PartOf(const std::string& whole, const std::string& part) {
    return whole.find(part) != std::string::npos;
}

} // namespace

LP_FUZZ_TARGET(url) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = in.find('\n');
    const std::string base = lf == std::string::npos ? std::string("/") : in.substr(0, lf);
    const std::string url = lf == std::string::npos ? in : in.substr(lf + 1);

    std::string proto, user, pass, host, port, path = base;
    lp::ParseURL(url, proto, user, pass, host, port, path);

    // Nothing is decoded or invented: every part but the protocol and a relative path is a piece
    // of the URL text.
    LP_FUZZ_CHECK(PartOf(url, user) && PartOf(url, pass) && PartOf(url, host) && PartOf(url, port));
    const bool relative = url.rfind("./", 0) == 0 || url.rfind("../", 0) == 0;
    if (relative) {
        LP_FUZZ_CHECK(proto.empty() && host.empty() && !path.empty());
        LP_FUZZ_CHECK(path.size() <= base.size() + url.size() + 1);
    } else {
        LP_FUZZ_CHECK(PartOf(url, path));
    }
    for (char c : proto)
        LP_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

    // The outputs do not depend on what the caller left in them, apart from the base path.
    std::string p2 = "x", u2 = "x", w2 = "x", h2 = "x", o2 = "x", path2 = base;
    lp::ParseURL(url, p2, u2, w2, h2, o2, path2);
    LP_FUZZ_CHECK(p2 == proto && u2 == user && w2 == pass && h2 == host && o2 == port && path2 == path);

    // Resolved against a base with a host, the reference keeps its fragment as it was, and an
    // absolute path loses every dot segment once and for all.
    const std::string target = lp::ResolveReference("http://h" + (base.empty() || base[0] != '/' ? "/" + base : base), url);
    const std::size_t hash = url.find('#');
    if (hash != std::string::npos) {
        LP_FUZZ_CHECK(target.size() >= url.size() - hash &&
                      target.compare(target.size() - (url.size() - hash), std::string::npos, url, hash) == 0);
    }
    const std::string clean = lp::RemoveDotSegments("/" + url);
    LP_FUZZ_CHECK(lp::RemoveDotSegments(clean) == clean);
    return 0;
}
