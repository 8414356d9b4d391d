// The standard reason phrase of a status code. HTTP/2 and HTTP/3 carry no reason phrase, so a
// report or a status line written for a person takes it from here.
#pragma once

namespace lp {

// "OK", "Not Found", ... for the codes the HTTP semantics register; "Unknown" for others.
const char* HttpReasonPhrase(int status);

} // namespace lp
