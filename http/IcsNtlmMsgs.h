// The three NTLM messages of connection-oriented NTLM version 1 (MS-NLMP) as they travel in
// HTTP authorization headers: negotiate (type 1), challenge (type 2, from the server) and
// authenticate (type 3, with LM and NT responses). All little-endian, all base64 text.
#pragma once

#include "dispatch/IcsUtils.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace lp {

class ENtlmException : public Exception {
public:
    using Exception::Exception;
};

constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;

// A decoded challenge message.
struct TNTLM_Msg2_Info {
    bool Valid = false;
    std::array<std::uint8_t, 8> Challenge{}; // the server challenge
    std::u16string TargetName;
    std::uint32_t Flags = 0;
    bool Unicode = false;   // Flags has NTLMSSP_NEGOTIATE_UNICODE
    std::string TargetInfo; // the raw target information block
    std::u16string NetBIOSComputerName;
    std::u16string NetBIOSDomainName;
    std::string ErrorText; // why Valid is false
};

// MD4 and single DES, which OpenSSL 3 keeps in its legacy provider. The provider is loaded
// into a library context of this object's own, so the rest of the process keeps the default
// algorithms and policies.
class TNtlmCrypto {
public:
    // Raises ENtlmException when the legacy provider cannot be loaded. modulesDir, when given,
    // is where to look for it instead of OpenSSL's module folder.
    explicit TNtlmCrypto(const std::string& modulesDir = std::string());
    ~TNtlmCrypto();
    TNtlmCrypto(const TNtlmCrypto&) = delete;
    TNtlmCrypto& operator=(const TNtlmCrypto&) = delete;

    // The process's instance, made on first use (and tried again after a failure).
    static TNtlmCrypto& Default();

    std::array<std::uint8_t, 16> Md4(const std::string& data) const;
    // DES encryption of one block with the key made from 7 bytes (MS-NLMP key expansion).
    std::array<std::uint8_t, 8> DesEncrypt(const std::uint8_t* key7, const std::uint8_t* block8) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The negotiate message as base64. The HTTP client gives no domain and no workstation.
std::string NtlmGetMessage1(const std::string& host = std::string(),
                            const std::string& domain = std::string());

// Decodes a challenge: the header value after "NTLM ". Never reads outside the message; a
// message that cannot be decoded gives Valid false and the reason in ErrorText, with the
// fields read before the fault kept.
TNTLM_Msg2_Info NtlmGetMessage2(const std::string& msg2Text);

// The 24-byte LM and NT responses of NTLM version 1 to an 8-byte challenge.
std::string NtlmLmResponse(const std::string& password, const std::array<std::uint8_t, 8>& challenge,
                           const TNtlmCrypto& crypto = TNtlmCrypto::Default());
std::string NtlmNtResponse(const std::string& password, const std::array<std::uint8_t, 8>& challenge,
                           const TNtlmCrypto& crypto = TNtlmCrypto::Default());

// A user name "DOMAIN\\user" split at its first "\\"; without one the domain is empty.
void NtlmSplitUserName(const std::string& userName, std::string& domain, std::string& user);

// The authenticate message as base64. Raises ENtlmException when the legacy provider is missing
// or a name does not fit the message's 16-bit lengths.
std::string NtlmGetMessage3(const std::string& domain, const std::string& host, const std::string& user,
                            const std::string& password, const TNTLM_Msg2_Info& info);

// Text conversions of the platform: byte strings are UTF-8 (a byte that is not part of a valid
// sequence stands for the character of the same value), to UTF-16 little-endian bytes.
std::string NtlmToUnicodeBytes(const std::string& text);

} // namespace lp
