/*
 * Turns the numeric codes of HTTP/2 frames, errors and settings into the protocol's own words for
 * logs and error messages. The functions keep no state and depend only on their arguments, so they
 * can be called in any order. A number without a name still gives text, since a peer may send any
 * value. Error text is built in two steps, name then number, while the frame type and setting
 * lookups add the number only when they have no name for it.
 */
#include "http/Http2Names.h"

#include <cstdio>

namespace lp {

namespace {

// The longest result, 0xffffffff, takes 11 bytes with its terminator, so the buffer cannot
// truncate a 32-bit value.
std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

} // namespace

std::string Http2ErrorName(std::uint32_t code) {
    switch (code) {
    case Http2NoError:
        return "NO_ERROR";
    case Http2ProtocolError:
        return "PROTOCOL_ERROR";
    case Http2InternalError:
        return "INTERNAL_ERROR";
    case Http2FlowControlError:
        return "FLOW_CONTROL_ERROR";
    case Http2SettingsTimeout:
        return "SETTINGS_TIMEOUT";
    case Http2StreamClosed:
        return "STREAM_CLOSED";
    case Http2FrameSizeError:
        return "FRAME_SIZE_ERROR";
    case Http2RefusedStream:
        return "REFUSED_STREAM";
    case Http2Cancel:
        return "CANCEL";
    case Http2CompressionError:
        return "COMPRESSION_ERROR";
    case Http2ConnectError:
        return "CONNECT_ERROR";
    case Http2EnhanceYourCalm:
        return "ENHANCE_YOUR_CALM";
    case Http2InadequateSecurity:
        return "INADEQUATE_SECURITY";
    case Http2Http11Required:
        return "HTTP_1_1_REQUIRED";
    // The bare word loses the code; Http2ErrorText puts the number back.
    default:
        return "UNKNOWN";
    }
}

// The number follows known names too: code 0x7 gives "REFUSED_STREAM (0x7)", and an unlisted 0x99
// gives "UNKNOWN (0x99)".
std::string Http2ErrorText(std::uint32_t code) {
    return Http2ErrorName(code) + " (" + Hex(code) + ")";
}

std::string Http2FrameTypeName(std::uint8_t type) {
    switch (type) {
    case Http2FrameData:
        return "DATA";
    case Http2FrameHeaders:
        return "HEADERS";
    case Http2FramePriority:
        return "PRIORITY";
    case Http2FrameRstStream:
        return "RST_STREAM";
    case Http2FrameSettings:
        return "SETTINGS";
    case Http2FramePushPromise:
        return "PUSH_PROMISE";
    case Http2FramePing:
        return "PING";
    case Http2FrameGoaway:
        return "GOAWAY";
    case Http2FrameWindowUpdate:
        return "WINDOW_UPDATE";
    case Http2FrameContinuation:
        return "CONTINUATION";
    // Frame types from extensions to the core protocol, matched by their registered numbers.
    case 0xa:
        return "ALTSVC";
    case 0xc:
        return "ORIGIN";
    case 0x10:
        return "PRIORITY_UPDATE";
    default:
        return "UNKNOWN (" + Hex(type) + ")";
    }
}

std::string Http2SettingName(std::uint16_t id) {
    switch (id) {
    case Http2SettingHeaderTableSize:
        return "HEADER_TABLE_SIZE";
    case Http2SettingEnablePush:
        return "ENABLE_PUSH";
    case Http2SettingMaxConcurrentStreams:
        return "MAX_CONCURRENT_STREAMS";
    case Http2SettingInitialWindowSize:
        return "INITIAL_WINDOW_SIZE";
    case Http2SettingMaxFrameSize:
        return "MAX_FRAME_SIZE";
    case Http2SettingMaxHeaderListSize:
        return "MAX_HEADER_LIST_SIZE";
    case Http2SettingEnableConnectProtocol:
        return "ENABLE_CONNECT_PROTOCOL";
    case Http2SettingNoRfc7540Priorities:
        return "NO_RFC7540_PRIORITIES";
    default:
        return "UNKNOWN (" + Hex(id) + ")";
    }
}

// The type is needed because one bit means different things on different frames: 0x1 is END_STREAM
// on DATA but ACK on SETTINGS. No flags set gives an empty string.
std::string Http2FlagsText(std::uint8_t type, std::uint8_t flags) {
    struct TFlagName {
        std::uint8_t type;
        std::uint8_t bit;
        const char* name;
    };
    // Names come out in table order within a type, whatever the frame.
    static constexpr TFlagName Names[] = {
        {Http2FrameData, Http2FlagEndStream, "END_STREAM"},
        {Http2FrameData, Http2FlagPadded, "PADDED"},
        {Http2FrameHeaders, Http2FlagEndStream, "END_STREAM"},
        {Http2FrameHeaders, Http2FlagEndHeaders, "END_HEADERS"},
        {Http2FrameHeaders, Http2FlagPadded, "PADDED"},
        {Http2FrameHeaders, Http2FlagPriority, "PRIORITY"},
        {Http2FrameSettings, Http2FlagAck, "ACK"},
        {Http2FramePing, Http2FlagAck, "ACK"},
        {Http2FramePushPromise, Http2FlagEndHeaders, "END_HEADERS"},
        {Http2FramePushPromise, Http2FlagPadded, "PADDED"},
        {Http2FrameContinuation, Http2FlagEndHeaders, "END_HEADERS"},
    };
    std::string out;
    auto left = static_cast<unsigned>(flags);
    for (const TFlagName& n : Names) {
        if (n.type != type || (left & n.bit) == 0) continue;
        if (!out.empty()) out += '|';
        out += n.name;
        // Each named bit is cleared, so what remains is what the table does not know for this
        // type. HEADERS with 0x45 loses 0x1, then 0x4, and leaves 0x40.
        left &= ~static_cast<unsigned>(n.bit);
    }
    // Leftover bits are shown together as one number, here "END_STREAM|END_HEADERS|0x40".
    if (left != 0) out += (out.empty() ? "" : "|") + Hex(left);
    return out;
}

} // namespace lp
