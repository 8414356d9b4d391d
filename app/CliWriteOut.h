// linkprobe-cli -w: curl's write-out format, its variables filled from the request report.
#pragma once

#include <string>

#include "http/HttpReport.h"

namespace lp {

// Why a -w format cannot be written (an unknown variable, an unclosed "%{"); empty when it can.
std::string WriteOutProblem(const std::string& format);

// The format with its variables replaced and its escapes (\n, \r, \t, \\, %%) made:
// %{http_code}, %{time_namelookup}, %{time_connect}, %{time_appconnect}, %{time_pretransfer},
// %{time_starttransfer}, %{time_total} (seconds from the test's start, six decimals),
// %{size_download}, %{size_header}, %{size_request}, %{size_upload}, %{remote_ip},
// %{remote_port}, %{ssl_verify_result}, %{url_effective}, %{num_redirects},
// %{num_connects}, %{content_type}, %{http_version}, %{scheme}, %{exitcode},
// %{errormsg} and %{json} (all of them as one JSON object).
std::string WriteOutText(const std::string& format, const TRequestReport& report, int exitCode,
                         const std::string& errorMessage);

} // namespace lp
