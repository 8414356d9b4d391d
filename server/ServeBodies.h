// The coded bodies of /gzip and /brotli: the same JSON text, compressed once per process.
#pragma once

#include <string>

namespace lp {

// The JSON text before coding.
const std::string& ServePlainCodedText();
const std::string& ServeGzipBody();
const std::string& ServeBrotliBody();

} // namespace lp
