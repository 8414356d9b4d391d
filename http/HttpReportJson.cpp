// The request report as one JSON document (docs/REPORT.md, docs/report.schema.json).
#include "http/HttpReport.h"

#include <nlohmann/json.hpp>

#include "http/Http2Names.h"

namespace lp {

// Relies on nlohmann's rule for brace lists: a list whose elements are all pairs beginning with a
// string becomes an object, so each entry must keep its string key first; one entry of another
// shape would turn the whole result into an array. ToJson calls this for each certificate of a
// chain.
nlohmann::json CertJson(const TCertInfo& c) {
    return {{"subject", c.subject},
            {"issuer", c.issuer},
            {"serial", c.serialHex},
            {"notBefore", c.notBefore},
            {"notAfter", c.notAfter},
            {"daysLeft", c.daysLeft},
            {"subjectAltNames", c.subjectAltNames},
            {"keyType", c.keyType},
            {"keyBits", c.keyBits},
            {"keyGroup", c.keyGroup},
            {"signatureAlgorithm", c.signatureAlgorithm},
            {"sha256Fingerprint", c.sha256Fingerprint},
            {"selfSigned", c.selfSigned}};
}

// Builds the document from what is recorded without changing it. Most keys of an exchange are
// written even when their value is empty or 0, and nameLookup and tls become null when there is
// nothing to tell. Only protocol, retryReason and http2 are left out, so a reader must test for
// those keys before using them.
std::string TRequestReport::ToJson(int indent) const {
    using nlohmann::json;
    json doc;
    doc["version"] = 1;
    doc["result"] = {{"statusCode", finalStatus_}, {"errorCode", errorCode_}, {"reason", reason_}};
    // Made an array explicitly because a default json is null: a report without exchanges then
    // writes [] and not null.
    json list = json::array();
    for (const TReportExchange& ex : exchanges_) {
        json e;
        e["index"] = ex.index;
        e["url"] = ex.url;
        e["method"] = ex.method;
        e["reusedConnection"] = ex.reusedConnection;
        e["startUs"] = ex.startUs;
        e["totalUs"] = ex.totalUs;
        // Null says that no look-up took place. A new connection gets the object even when its
        // look-up gave no address, so the two cases stay distinct.
        if (ex.reusedConnection)
            e["nameLookup"] = nullptr;
        else
            e["nameLookup"] = {{"name", ex.lookupName},
                               {"addresses", ex.addresses},
                               {"used", ex.addressUsed},
                               {"source", ex.lookupSource}};
        e["connection"] = {
            {"port", ex.port}, {"viaSocks", ex.viaSocks}, {"viaProxyConnect", ex.viaProxyConnect}};
        json phases = json::array();
        for (const TReportPhase& p : ex.phases)
            phases.push_back({{"name", p.name}, {"startUs", p.startUs}, {"durationUs", p.durationUs}});
        e["phases"] = phases;
        e["request"] = {{"lines", ex.requestLines},
                        {"proxyConnectLines", ex.proxyConnectLines},
                        {"headerBytes", ex.requestHeaderBytes},
                        {"bodyBytes", ex.requestBodyBytes}};
        // Written for an exchange that got no response too; it then holds the record's defaults,
        // status code 0 and empty strings.
        e["response"] = {{"statusCode", ex.statusCode},
                         {"statusLine", ex.statusLine},
                         {"lines", ex.responseLines},
                         {"contentCoding", ex.contentCoding},
                         {"wireBytes", ex.wireBytes},
                         {"decodedBytes", ex.decodedBytes},
                         {"redirectTo", ex.redirectTo},
                         {"challenge", ex.challenge},
                         {"challengeAnsweredWith", ex.challengeAnsweredWith}};
        if (!ex.protocol.empty()) e["protocol"] = ex.protocol;
        if (!ex.retryReason.empty()) e["retryReason"] = ex.retryReason;
        // The streams a client opens in HTTP/2 are numbered from 1, and 0 is the record's default,
        // so an exchange without a stream gets no http2 key at all.
        if (ex.streamId > 0) {
            // Keeps the settings as an array in their recorded order. An object keyed by name
            // would lose one of two entries with the same id; here both stay.
            const auto settings = [](const std::vector<THttp2Setting>& list) {
                json a = json::array();
                for (const THttp2Setting& s : list)
                    a.push_back({{"id", s.id}, {"name", Http2SettingName(s.id)}, {"value", s.value}});
                return a;
            };
            // Both branches of the conditional are wrapped in json because a name and nullptr have
            // no common type. The flag decides, not the code: a reset with code 0 is still a reset
            // and gets its name.
            json h2 = {
                {"streamId", ex.streamId},
                {"dataFrames", ex.dataFrames},
                {"resetByServer", ex.resetReceived ? json(Http2ErrorName(ex.resetCode)) : json(nullptr)}};
            // Without the connection's counts the object keeps just its stream keys; settings,
            // goaway and the counters are then absent, not 0.
            if (ex.http2) {
                const THttp2Counts& c = *ex.http2;
                h2["settingsSent"] = settings(c.settingsSent);
                h2["settingsReceived"] = settings(c.settingsReceived);
                // Tests the flag and not the code, since code 0 (NO_ERROR) is what a server sends
                // when it closes in good order.
                h2["goaway"] = c.goawayReceived ? json{{"lastStream", c.goawayLastStream},
                                                       {"code", c.goawayCode},
                                                       {"name", Http2ErrorName(c.goawayCode)}}
                                                : json(nullptr);
                h2["pingsReceived"] = c.pingsReceived;
                h2["windowUpdatesReceived"] = c.windowUpdatesReceived;
                h2["framesSent"] = c.framesSent;
                h2["framesReceived"] = c.framesReceived;
            }
            e["http2"] = std::move(h2);
        }
        if (!ex.tls) {
            e["tls"] = nullptr;
        } else {
            const TReportTls& t = *ex.tls;
            // Stays [] when no certificate was recorded; otherwise the order of the recorded chain
            // is kept, and a reader can rely on it.
            json chain = json::array();
            for (const TCertInfo& c : t.chain)
                chain.push_back(CertJson(c));
            // In verification, result must be read together with checked: its default is 0, the
            // same number as X509_V_OK, so 0 alone does not show that the peer was verified. The
            // inner braces make that entry's value an object of its own.
            e["tls"] = {{"version", t.version},
                        {"cipher", t.cipher},
                        {"group", t.group},
                        {"peerSignatureType", t.peerSignatureType},
                        {"peerSignatureDigest", t.peerSignatureDigest},
                        {"sni", t.sni},
                        {"alpnOffered", t.alpnOffered},
                        {"alpnChosen", t.alpnChosen},
                        {"resumed", t.resumed},
                        {"clientCertRequested", t.clientCertRequested},
                        {"clientCertSent", t.clientCertSent},
                        {"clientCertSubject", t.clientCertSubject},
                        {"verification",
                         {{"checked", t.verifyChecked},
                          {"result", t.verifyResult},
                          {"reason", t.verifyReason},
                          {"depth", t.verifyDepth}}},
                        {"chain", chain}};
        }
        // The exchange is moved, not copied; e is declared anew on each pass, so nothing reads it
        // afterwards.
        list.push_back(std::move(e));
    }
    doc["exchanges"] = std::move(list);
    // Bytes that are not UTF-8 (a header of a strange server) are replaced, never fatal.
    return doc.dump(indent, ' ', false, json::error_handler_t::replace);
}

} // namespace lp
