// The response reader of THttpCli, fed by a loopback peer that answers one request. Input: a
// flags byte, then the response cut into pieces (see CutPieces). Each input is run twice, the
// response sent whole and sent piece by piece (each piece a reception of its own); both runs
// must end the same way.
//   flags: 1 HEAD instead of GET, 2 request version 1.0, 4 content coding on.
#include "fuzz/FuzzLoopback.h"
#include "http/IcsHttpProt.h"

namespace {

using namespace lp;

struct TOutcome {
    int requestDone = 0;
    int error = -1;
    int status = 0;
    std::string body;
    std::vector<std::string> header;
    std::int64_t contentLength = 0;
    int docBegin = 0, docEnd = 0;

    bool operator==(const TOutcome&) const = default;
};

// The request's header has come in full: the peer may answer.
bool RequestRead(std::string& got) {
    got += fuzz::DrainPeer();
    return got.find("\r\n\r\n") != std::string::npos;
}

TOutcome Run(std::uint8_t flags, const std::vector<std::string>& pieces) {
    TOutcome o;
    TStringStream rcvd;
    THttpCli c;
    c.SetURL("http://127.0.0.1:" + fuzz::Peer().Port() + "/doc.txt");
    c.SetRcvdStream(&rcvd);
    c.SetFollowRelocation(false);
    c.SetRequestVer(flags & 2 ? "1.0" : "1.1");
    if (flags & 4) {
        THttpCliOptions options = c.Options();
        options += THttpCliOption::httpoEnableContentCoding;
        c.SetOptions(options);
    }
    c.OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) {
        ++o.requestDone;
        o.error = e;
    };
    c.OnDocBegin = [&](TObject*) { ++o.docBegin; };
    c.OnDocEnd = [&](TObject*) { ++o.docEnd; };
    c.StartRequest(flags & 1 ? THttpRequest::httpHEAD : THttpRequest::httpGET);

    LP_FUZZ_CHECK(fuzz::Peer().Accept());
    std::string request;
    LP_FUZZ_CHECK(test::PumpUntil([&] { return RequestRead(request); }));
    for (const auto& p : pieces) {
        if (c.CtrlSocket()->State() != TSocketState::wsConnected) break;
        fuzz::Peer().Send(p);
        LP_FUZZ_CHECK(fuzz::Settle(*c.CtrlSocket()));
    }
    fuzz::Peer().ShutdownSend();
    LP_FUZZ_CHECK(test::PumpUntil(
        [&] { return o.requestDone > 0 && c.CtrlSocket()->State() == TSocketState::wsClosed; }));
    test::PumpOnce(0);
    fuzz::Peer().CloseConn();

    o.status = c.StatusCode();
    o.body = rcvd.DataString();
    o.header = c.ReceivedHeader();
    o.contentLength = c.ContentLength();
    return o;
}

} // namespace

LP_FUZZ_TARGET(http) {
    std::uint8_t flags = 0;
    if (!fuzz::TakeFlags(data, size, flags)) return 0;
    const fuzz::TCutStream cut = fuzz::CutStream(data, size);
    const std::vector<std::string>& pieces = cut.pieces;
    const std::string& whole = cut.whole;

    const TOutcome one = Run(flags, {whole});
    // One outcome, once; a document that began also ended, or the request failed.
    LP_FUZZ_CHECK(one.requestDone == 1);
    LP_FUZZ_CHECK(one.docBegin <= 1 && one.docEnd <= one.docBegin);
    if (one.error == 0 && (flags & 4) == 0) LP_FUZZ_CHECK(one.body.size() <= whole.size());
    // A HEAD response has no body; only a header-less HTML document (no status line at all)
    // is taken as one whatever was asked.
    if ((flags & 1) && one.status != 0) LP_FUZZ_CHECK(one.body.empty());

    if (pieces.size() > 1) {
        const TOutcome split = Run(flags, pieces);
        LP_FUZZ_CHECK(split == one);
    }
    return 0;
}
