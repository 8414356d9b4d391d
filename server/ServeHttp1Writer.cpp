#include "server/ServeHttp1Writer.h"

#include <cstdio>

namespace lp {

namespace {

constexpr std::size_t PieceSize = std::size_t{64} * 1024; // asked of a source at a time
constexpr std::size_t PiecesPerTurn = 16;                 // written each time the socket drained
constexpr std::size_t CopiedPiece = 16384; // a piece up to this goes out in one send with what precedes it

} // namespace

TServeHttp1Writer::TServeHttp1Writer(TCustomWSocket& sock, std::function<void()> done,
                                     std::function<void(const std::exception&)> failed)
    : sock_(sock), done_(std::move(done)), failed_(std::move(failed)) {}

void TServeHttp1Writer::Continue() {
    sock_.SendStr("HTTP/1.1 100 Continue\r\n\r\n");
}

void TServeHttp1Writer::Start(const TServeRequest& req, TServeResponse response) {
    const bool noBody = ServeNoBody(req, response.status);
    const bool noContent = ServeNoContent(response.status);
    const std::optional<std::uint64_t> length =
        response.source ? response.source->Length() : std::optional<std::uint64_t>(response.body.size());
    keepAlive_ = req.keepAlive && !response.closeAfter;
    chunked_ = false;
    std::string lengthField;
    if (!noContent) {
        if (length) {
            lengthField = "Content-Length: " + std::to_string(*length);
        } else if (req.minorVersion >= 1) {
            lengthField = "Transfer-Encoding: chunked";
            chunked_ = true;
        } else {
            keepAlive_ = false; // an HTTP/1.0 client reads to the close
        }
    }
    std::string h = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    h.append("Server: ").append(ServeServerName).append("\r\n");
    if (!noContent && !response.contentType.empty())
        h.append("Content-Type: ").append(response.contentType).append("\r\n");
    if (!lengthField.empty()) h.append(lengthField).append("\r\n");
    for (const TServeField& f : response.fields)
        h.append(f.name).append(": ").append(f.value).append("\r\n");
    if (!keepAlive_)
        h += "Connection: close\r\n";
    else if (req.minorVersion == 0)
        h += "Connection: keep-alive\r\n";
    h += "\r\n";

    if (!response.source || noBody) {
        // Header and body in one send: one segment for a small answer.
        if (!noBody) h += response.body;
        sock_.SendStr(h);
        done_();
        return;
    }
    if (source_) spent_.push_back(std::move(source_)); // not left by an answer that is done
    head_ = std::move(h);
    written_ = 0;
    source_ = std::move(response.source);
    const TServeBodySource* source = source_.get();
    source_->SetOnReady([this, source] {
        if (source_.get() != source) return; // abandoned
        try {
            Pump();
        } catch (const std::exception& e) {
            failed_(e);
        }
    });
    Pump();
}

void TServeHttp1Writer::DataSent() {
    if (source_) Pump();
}

void TServeHttp1Writer::Abandon() {
    head_.clear();
    if (source_) spent_.push_back(std::move(source_));
}

void TServeHttp1Writer::Pump() {
    // A send can meet the client's reset and report the close at once, which abandons the body:
    // after each one, go on only while the body is still this one.
    TServeBodySource* const source = source_.get();
    const auto send = [&](const char* data, std::size_t size) {
        sock_.Send(data, static_cast<int>(size));
        return source_.get() == source;
    };
    // The header waits to go out with the first piece (one segment for a small answer); a
    // large piece goes out by itself after it.
    std::string out = std::move(head_);
    head_.clear();
    for (std::size_t i = 0; i < PiecesPerTurn && !source->Ended(); ++i) {
        const std::string_view piece = source->Next(PieceSize);
        if (piece.empty()) break; // the source says when it has more
        if (chunked_) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size;
        }
        if (piece.size() <= CopiedPiece) {
            out.append(piece);
        } else {
            if (!out.empty() && !send(out.data(), out.size())) return;
            out.clear();
            if (!send(piece.data(), piece.size())) return;
        }
        if (chunked_) out += "\r\n";
        written_ += piece.size();
    }
    const bool ended = source->Ended();
    if (ended && chunked_) out += "0\r\n\r\n";
    if (!out.empty() && !send(out.data(), out.size())) return;
    if (ended) Finish();
}

void TServeHttp1Writer::Finish() {
    const std::optional<std::uint64_t> length = source_->Length();
    if (length && written_ < *length) keepAlive_ = false; // a cut body: only the close ends the answer
    // Kept until FreeSpent: this may run inside the source's own event.
    spent_.push_back(std::move(source_));
    done_();
}

} // namespace lp
