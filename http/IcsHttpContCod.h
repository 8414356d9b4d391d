// Content codings: the process-wide registry of coding classes, the per-client handler that
// composes the Accept-Encoding text and chains the decoders of a response body, and the two
// pseudo-codings "identity" and "*". The real codings live in HttpContCodZlib.h and
// HttpContCodBrotli.h.
#pragma once

#include "dispatch/IcsUtils.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lp {

class EHttpContentCodingException : public Exception {
public:
    using Exception::Exception;
};

// A piece of body bytes going into a decoder or coming out of one.
using THttpContCodBufferProc = std::function<void(const char* data, std::size_t count)>;

class THttpContentCodingClass;

// Base of the codings. A coding takes body pieces through WriteBuffer and passes what it decoded
// to its output, and flushes in Complete. GetActive and GetCoding are class functions: a coding
// changes them by declaring its own with the same signature; self is the class they are asked of.
// Every coding class also declares `static const char* ClassName()` with its own name.
class THttpContentCoding {
public:
    explicit THttpContentCoding(THttpContCodBufferProc outputProc) : outputProc_(std::move(outputProc)) {}
    virtual ~THttpContentCoding() = default;
    THttpContentCoding(const THttpContentCoding&) = delete;
    THttpContentCoding& operator=(const THttpContentCoding&) = delete;

    // Whether the coding can be used here (a coding whose library is missing says false).
    static bool GetActive(const THttpContentCodingClass& self);
    // The coding's name, or several separated by ",". By default the class name after
    // "THttpContentCoding"; a class named otherwise must declare its own.
    static std::string GetCoding(const THttpContentCodingClass& self);

    // Called once at the end of the document: pass on whatever is still held back.
    virtual void Complete() {}
    // A piece of coded input.
    virtual void WriteBuffer(const char* data, std::size_t count) = 0;

protected:
    void Output(const char* data, std::size_t count) {
        if (outputProc_) outputProc_(data, count);
    }

private:
    THttpContCodBufferProc outputProc_;
};

// A coding class as a value: what the registry holds and what makes the decoders.
class THttpContentCodingClass {
public:
    virtual ~THttpContentCodingClass() = default;
    virtual const char* ClassName() const = 0;
    virtual bool GetActive() const = 0;
    virtual std::string GetCoding() const = 0;
    virtual std::unique_ptr<THttpContentCoding> Create(THttpContCodBufferProc outputProc) const = 0;
};

template <class T> class TContentCodingClassOf final : public THttpContentCodingClass {
public:
    const char* ClassName() const override { return T::ClassName(); }
    bool GetActive() const override { return T::GetActive(*this); }
    std::string GetCoding() const override { return T::GetCoding(*this); }
    std::unique_ptr<THttpContentCoding> Create(THttpContCodBufferProc outputProc) const override {
        return std::make_unique<T>(std::move(outputProc));
    }
};

// The one class value of coding T.
template <class T> const THttpContentCodingClass* ContentCodingClass() {
    static const TContentCodingClassOf<T> cls;
    return &cls;
}

// "identity": the body as it is.
class THttpCCodIdentity : public THttpContentCoding {
public:
    using THttpContentCoding::THttpContentCoding;
    static const char* ClassName() { return "THttpCCodIdentity"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "identity"; }
    void WriteBuffer(const char* data, std::size_t count) override { Output(data, count); }
};

// "*": any coding; as a decoder it passes the body on as it is.
class THttpCCodStar : public THttpContentCoding {
public:
    using THttpContentCoding::THttpContentCoding;
    static const char* ClassName() { return "THttpCCodStar"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "*"; }
    void WriteBuffer(const char* data, std::size_t count) override { Output(data, count); }
};

// The registry: coding classes with their default quality, in registration order.
class TContCodingsList {
public:
    struct Entry {
        const THttpContentCodingClass* ContClass;
        float Quality;
    };
    void Add(const THttpContentCodingClass* contClass, float quality);
    // Removes every entry of the class.
    void Remove(const THttpContentCodingClass* contClass);
    std::vector<Entry> Entries() const;

private:
    mutable std::mutex lock_; // registration may happen on any thread
    std::vector<Entry> entries_;
};

// The process-wide registry, made on first use with "identity" and "*" (quality 0), then gzip,
// deflate and br (quality 1) in it. Content coding is off in a new handler, so none is offered
// until a client enables it.
TContCodingsList& ContCodings();
// Handlers created afterwards offer and decode the coding.
void RegisterContentCoding(float quality, const THttpContentCodingClass* contClass);
void UnregisterContentCoding(const THttpContentCodingClass* contClass);

// One registered coding as a client sees it.
class THttpContCodItem {
public:
    THttpContCodItem(const THttpContentCodingClass* contClass, float quality, bool* headerStale)
        : contClass_(contClass), quality_(quality), headerStale_(headerStale) {}
    const THttpContentCodingClass* ContClass() const { return contClass_; }
    std::string Coding() const { return contClass_->GetCoding(); }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    float Quality() const { return quality_; }
    void SetQuality(float value);

private:
    const THttpContentCodingClass* contClass_;
    bool enabled_ = true;
    float quality_;
    bool* headerStale_; // the owning handler's mark: a change here changes its header text
};

// Per client: offers the registered codings and decodes one document at a time into the
// receive stream and the output callback.
class THttpContCodHandler {
public:
    // rcvdStream is the location of the client's stream member, read at every write so that the
    // stream assigned at that moment gets the bytes (none assigned: only the callback gets them).
    THttpContCodHandler(TStream* const* rcvdStream, THttpContCodBufferProc outputProc);
    ~THttpContCodHandler();
    THttpContCodHandler(const THttpContCodHandler&) = delete;
    THttpContCodHandler& operator=(const THttpContCodHandler&) = delete;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }
    bool UseQuality() const { return useQuality_; }
    void SetUseQuality(bool value);
    std::size_t Count() const { return items_.size(); }
    THttpContCodItem& Items(std::size_t index) { return items_.at(index); }

    // The Accept-Encoding value; empty when content coding is off or nothing is offered.
    std::string HeaderText();
    // At the start of a document: builds the decoder chain for its Content-Encoding. A name
    // without a registered coding leaves the body undecoded.
    void Prepare(const std::string& contentEncoding);
    // A piece of the body as received.
    void WriteBuffer(const char* data, std::size_t count);
    // At the end of the document: flushes the decoders, head of the chain first.
    void Complete();
    // Decoders in the current chain.
    std::size_t ActiveCount() const { return active_.size(); }

private:
    void Sink(const char* data, std::size_t count);
    void FreeDecoders();

    TStream* const* rcvdStream_;
    THttpContCodBufferProc outputProc_;
    THttpContCodBufferProc inputProc_; // head of the decoder chain, or Sink
    std::string header_;
    bool headerStale_ = true;
    bool enabled_ = false;
    bool useQuality_ = false;
    std::vector<std::unique_ptr<THttpContentCoding>> active_; // in creation order
    std::vector<THttpContCodItem> items_;                     // one per registry entry, never resized
};

} // namespace lp
