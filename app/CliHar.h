// linkprobe-cli --har: the exchanges of a test as an HTTP Archive (HAR 1.2), the format that
// browsers' developer tools and Postman open. Made from the request report alone, so that the
// mapping can be checked on a report made by hand.
//
// Timings come from the report's phases, which add up to each exchange's total: dns is
// name_lookup; connect is tcp_connect + socks + proxy_connect + tls_handshake, and ssl is
// tls_handshake again (HAR counts ssl within connect); send is request_sent, wait is waiting,
// receive is transfer. blocked is always -1 (a request never waits for a connection here); dns,
// connect and ssl are -1 when the phase did not happen (a reused connection has none of them), so
// that blocked + dns + connect + send + wait + receive, without the -1s, is the entry's time,
// the report's total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/CliRunner.h"
#include "http/HttpReport.h"

namespace lp {

struct THarOptions {
    std::string creatorVersion; // log.creator.version
    // Bytes of each request and response body written into the archive; 0: no body text.
    std::int64_t bodyMax = std::int64_t{1024} * 1024;
    // The method of an exchange that failed before its request went out.
    std::string method = "GET";
    // The outcome of the test, in log.comment when it failed.
    int exitStatus = 0;
    std::string message;
};

// The archive of the exchanges: {"log": {"version": "1.2", "creator": ..., "entries": [...]}}.
nlohmann::ordered_json HarJson(const std::vector<TReportExchange>& exchanges, const THarOptions& options);

// "2023-11-14T22:13:20.123Z": microseconds since 1970 as ISO 8601 in UTC, to the millisecond.
std::string HarDateTime(std::int64_t unixUs);

// --har-body-max: bytes with an optional k, M or G suffix (1M = 1048576), 0 to 1G; false when
// the text is not one.
bool ParseHarBodyMax(const std::string& text, std::int64_t& bytes);

// The checks of --har and --har-body-max after parsing (bodyMaxText: the value given, or null);
// sets the options' bound. False with the reason.
bool FinishHarOptions(TCliOptions& options, bool harGiven, const std::string* bodyMaxText,
                      std::string& error);

// Why the --har file cannot be written (a folder, a folder that cannot be written in); empty
// when it can.
std::string HarFileProblem(const std::string& path);

// Writes the archive of the report to options.harFile, replacing the file only once all of it is
// written; false, with the reason on standard error, when it could not be.
bool WriteCliHar(const TCliOptions& options, const TRequestReport& report, int exitStatus,
                 const std::string& message);

} // namespace lp
