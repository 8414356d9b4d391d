// The words of HTTP/2's numbers: error codes (RST_STREAM, GOAWAY), frame types and settings, as
// the frames carry them and as reports and logs print them.
#pragma once

#include <cstdint>
#include <string>

namespace lp {

// Error codes of RST_STREAM and GOAWAY.
constexpr std::uint32_t Http2NoError = 0x0;
constexpr std::uint32_t Http2ProtocolError = 0x1;
constexpr std::uint32_t Http2InternalError = 0x2;
constexpr std::uint32_t Http2FlowControlError = 0x3;
constexpr std::uint32_t Http2SettingsTimeout = 0x4;
constexpr std::uint32_t Http2StreamClosed = 0x5;
constexpr std::uint32_t Http2FrameSizeError = 0x6;
constexpr std::uint32_t Http2RefusedStream = 0x7;
constexpr std::uint32_t Http2Cancel = 0x8;
constexpr std::uint32_t Http2CompressionError = 0x9;
constexpr std::uint32_t Http2ConnectError = 0xa;
constexpr std::uint32_t Http2EnhanceYourCalm = 0xb;
constexpr std::uint32_t Http2InadequateSecurity = 0xc;
constexpr std::uint32_t Http2Http11Required = 0xd;

// Frame types.
constexpr std::uint8_t Http2FrameData = 0x0;
constexpr std::uint8_t Http2FrameHeaders = 0x1;
constexpr std::uint8_t Http2FramePriority = 0x2;
constexpr std::uint8_t Http2FrameRstStream = 0x3;
constexpr std::uint8_t Http2FrameSettings = 0x4;
constexpr std::uint8_t Http2FramePushPromise = 0x5;
constexpr std::uint8_t Http2FramePing = 0x6;
constexpr std::uint8_t Http2FrameGoaway = 0x7;
constexpr std::uint8_t Http2FrameWindowUpdate = 0x8;
constexpr std::uint8_t Http2FrameContinuation = 0x9;

// Frame flags (which ones a type has: END_STREAM on DATA and HEADERS, ACK on SETTINGS and PING).
constexpr std::uint8_t Http2FlagEndStream = 0x1;
constexpr std::uint8_t Http2FlagAck = 0x1;
constexpr std::uint8_t Http2FlagEndHeaders = 0x4;
constexpr std::uint8_t Http2FlagPadded = 0x8;
constexpr std::uint8_t Http2FlagPriority = 0x20;

// Settings identifiers.
constexpr std::uint16_t Http2SettingHeaderTableSize = 0x1;
constexpr std::uint16_t Http2SettingEnablePush = 0x2;
constexpr std::uint16_t Http2SettingMaxConcurrentStreams = 0x3;
constexpr std::uint16_t Http2SettingInitialWindowSize = 0x4;
constexpr std::uint16_t Http2SettingMaxFrameSize = 0x5;
constexpr std::uint16_t Http2SettingMaxHeaderListSize = 0x6;
constexpr std::uint16_t Http2SettingEnableConnectProtocol = 0x8;
constexpr std::uint16_t Http2SettingNoRfc7540Priorities = 0x9;

// "NO_ERROR", "PROTOCOL_ERROR", ... "HTTP_1_1_REQUIRED"; "UNKNOWN" for a code HTTP/2 does not
// define (a peer may send one; it means INTERNAL_ERROR).
std::string Http2ErrorName(std::uint32_t code);
// The name and the number: "INTERNAL_ERROR (0x2)", "UNKNOWN (0x1f)".
std::string Http2ErrorText(std::uint32_t code);
// "DATA", "HEADERS", ... "CONTINUATION", the extensions nghttp2 knows ("ALTSVC", "ORIGIN",
// "PRIORITY_UPDATE"), else "UNKNOWN (0x..)".
std::string Http2FrameTypeName(std::uint8_t type);
// "HEADER_TABLE_SIZE", ... "NO_RFC7540_PRIORITIES", else "UNKNOWN (0x..)".
std::string Http2SettingName(std::uint16_t id);
// The flags a frame of that type can carry, by name and joined with '|' ("END_STREAM|END_HEADERS");
// bits the type does not define as "0x..". Empty for no flags.
std::string Http2FlagsText(std::uint8_t type, std::uint8_t flags);

} // namespace lp
