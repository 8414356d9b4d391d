// NTLM challenge decoding. Input: a mode byte, then the message. An even mode byte takes the
// rest as the raw challenge message (it goes through base64 as a server would send it); an odd
// one takes the rest as the header text itself, to reach the base64 decoder too.
#include "fuzz/FuzzTarget.h"
#include "http/IcsBase64.h"
#include "http/IcsNtlmMsgs.h"

LP_FUZZ_TARGET(ntlm) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text = rest;
    if ((data[0] & 1) == 0) {
        text = lp::Base64Encode(rest);
        std::string back;
        LP_FUZZ_CHECK(lp::Base64Decode(text, back) && back == rest);
    } else {
        std::string bytes;
        if (lp::Base64Decode(text, bytes)) {
            std::string again;
            LP_FUZZ_CHECK(lp::Base64Decode(lp::Base64Encode(bytes), again) && again == bytes);
        } else {
            LP_FUZZ_CHECK(bytes.empty());
        }
    }

    const lp::TNTLM_Msg2_Info info = lp::NtlmGetMessage2(text);
    LP_FUZZ_CHECK(info.Valid == info.ErrorText.empty());
    const std::size_t maxChars = text.size(); // the message is shorter than its base64
    LP_FUZZ_CHECK(info.TargetName.size() <= maxChars && info.TargetInfo.size() <= maxChars);
    LP_FUZZ_CHECK(info.NetBIOSComputerName.size() <= info.TargetInfo.size());
    LP_FUZZ_CHECK(info.NetBIOSDomainName.size() <= info.TargetInfo.size());
    LP_FUZZ_CHECK(info.Unicode == ((info.Flags & lp::NTLMSSP_NEGOTIATE_UNICODE) != 0));
    if (!info.Valid) return 0;

    // A valid challenge can be answered (unless this OpenSSL lacks its legacy provider).
    try {
        const std::string msg3 = lp::NtlmGetMessage3("DOMAIN", "HOST", "user", "secret", info);
        std::string bytes;
        LP_FUZZ_CHECK(lp::Base64Decode(msg3, bytes) && bytes.size() >= 64 + 48);
        LP_FUZZ_CHECK(bytes.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0);
    } catch (const lp::ENtlmException&) {
    }
    return 0;
}
