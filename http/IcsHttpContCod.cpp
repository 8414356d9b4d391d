/*
 * Offers content codings to a server and undoes them on the response body. A mutex-guarded
 * process-wide list holds the coding classes; each THttpContCodHandler copies it into its items at
 * construction and composes the Accept-Encoding text from those, while Prepare consults the list
 * afresh. Prepare links the decoders so that the first writes to Sink and each later one to the
 * decoder made before it. For each document the order is Prepare, WriteBuffer for the pieces, then
 * Complete.
 */
#include "http/IcsHttpContCod.h"

#include "http/HttpContCodBrotli.h"
#include "http/HttpContCodZlib.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace lp {

namespace {

const char kCodingPrefix[] = "THttpContentCoding";

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Empty text yields one empty item rather than an empty list, and empty items between commas are
// kept.
std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = s.find(',', start);
        out.push_back(Trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The quality with at most three decimals, without trailing zeros, "." as decimal separator.
std::string FormatQuality(float quality) {
    // Large enough for any finite float: a sign, up to 39 digits, the separator and three
    // decimals.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(quality));
    std::string s = buf;
    // printf writes the locale's separator: make the first one a ".".
    const char* sep = std::localeconv()->decimal_point;
    if (sep && *sep) {
        std::size_t at = s.find(sep);
        if (at != std::string::npos) s.replace(at, std::strlen(sep), ".");
    }
    std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
        // "0.500" becomes "0.5". In "1.000" the last character other than "0" is the dot itself,
        // so it goes too and "1" remains.
        std::size_t last = s.find_last_not_of('0');
        s.erase(last == dot ? dot : last + 1);
    }
    // A small negative value such as -0.0001 is printed as "-0.000" and arrives here as "-0".
    if (s == "-0") s = "0";
    return s;
}

} // namespace

// The default that TContentCodingClassOf reaches by name lookup when a coding declares no
// GetActive of its own.
bool THttpContentCoding::GetActive(const THttpContentCodingClass&) {
    return true;
}

std::string THttpContentCoding::GetCoding(const THttpContentCodingClass& self) {
    std::string name = self.ClassName();
    if (name.rfind(kCodingPrefix, 0) != 0)
        throw EHttpContentCodingException("GetCoding must be overridden in " + name);
    // sizeof counts the terminating zero, hence the minus one: "THttpContentCodingFoo" gives
    // "Foo".
    return name.substr(sizeof kCodingPrefix - 1);
}

// Only the pointer is stored, and handlers copy it, so the class value must outlive them all.
// Those from ContentCodingClass are static. Duplicates are kept.
void TContCodingsList::Add(const THttpContentCodingClass* contClass, float quality) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back({contClass, quality});
}

void TContCodingsList::Remove(const THttpContentCodingClass* contClass) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.ContClass == contClass; }),
                   entries_.end());
}

// Returns a copy, so callers can walk it and call into the coding classes without holding the
// lock.
std::vector<TContCodingsList::Entry> TContCodingsList::Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

TContCodingsList& ContCodings() {
    struct Registry {
        TContCodingsList list;
        Registry() {
            // Adds to the list directly: RegisterContentCoding would call ContCodings again while
            // its static is still being initialised.
            list.Add(ContentCodingClass<THttpCCodIdentity>(), 0.0f);
            list.Add(ContentCodingClass<THttpCCodStar>(), 0.0f);
            list.Add(ContentCodingClass<THttpCCodGzip>(), 1.0f);
            list.Add(ContentCodingClass<THttpCCodDeflate>(), 1.0f);
            list.Add(ContentCodingClass<THttpCCodBrotli>(), 1.0f);
        }
    };
    static Registry registry;
    return registry.list;
}

void RegisterContentCoding(float quality, const THttpContentCodingClass* contClass) {
    ContCodings().Add(contClass, quality);
}

void UnregisterContentCoding(const THttpContentCodingClass* contClass) {
    ContCodings().Remove(contClass);
}

void THttpContCodItem::SetEnabled(bool value) {
    // Compared before assigning, so setting the same value again keeps the cached header text.
    if (value != enabled_) *headerStale_ = true;
    enabled_ = value;
}

void THttpContCodItem::SetQuality(float value) {
    if (value != quality_) *headerStale_ = true;
    quality_ = value;
}

THttpContCodHandler::THttpContCodHandler(TStream* const* rcvdStream, THttpContCodBufferProc outputProc)
    : rcvdStream_(rcvdStream), outputProc_(std::move(outputProc)) {
    // The lambda holds this, and the items below hold the address of headerStale_, so the handler
    // must stay at one address; its copy operations are deleted.
    inputProc_ = [this](const char* data, std::size_t count) { Sink(data, count); };
    std::vector<TContCodingsList::Entry> entries = ContCodings().Entries();
    items_.reserve(entries.size());
    for (const auto& e : entries)
        items_.emplace_back(e.ContClass, e.Quality, &headerStale_);
}

THttpContCodHandler::~THttpContCodHandler() = default;

void THttpContCodHandler::SetUseQuality(bool value) {
    if (value != useQuality_) headerStale_ = true;
    useQuality_ = value;
}

std::string THttpContCodHandler::HeaderText() {
    if (!enabled_) return std::string();
    // The enabled_ test comes before the cache, so switching the handler on or off needs no stale
    // mark.
    if (!headerStale_) return header_;
    std::vector<const THttpContCodItem*> offered;
    for (const auto& item : items_)
        if (item.Enabled() && item.ContClass()->GetActive()) offered.push_back(&item);
    const bool withQuality = useQuality_ && offered.size() >= 2;
    std::string text;
    for (const THttpContCodItem* item : offered) {
        // A bare name cannot express quality 0, so such items are left out of a list without
        // qualities; with qualities they appear, as in "identity;q=0".
        if (!withQuality && !(item->Quality() > 0)) continue;
        if (!withQuality) {
            if (!text.empty()) text += ", ";
            text += item->Coding();
            continue;
        }
        // A coding known under several names offers each with its quality: a bare name in the
        // list would be taken as q=1.
        const std::string q = ";q=" + FormatQuality(item->Quality());
        for (const std::string& name : SplitList(item->Coding())) {
            if (!text.empty()) text += ", ";
            text += name + q;
        }
    }
    header_ = text;
    headerStale_ = false;
    return header_;
}

void THttpContCodHandler::FreeDecoders() {
    // Redirected before the decoders are destroyed, since inputProc_ may hold a pointer to one of
    // them.
    inputProc_ = [this](const char* data, std::size_t count) { Sink(data, count); };
    active_.clear();
}

void THttpContCodHandler::Prepare(const std::string& contentEncoding) {
    FreeDecoders();
    if (!enabled_ || contentEncoding.empty()) return;
    const std::vector<TContCodingsList::Entry> registry = ContCodings().Entries();
    for (const std::string& name : SplitList(contentEncoding)) {
        const THttpContentCodingClass* found = nullptr;
        // Searched from newest to oldest, so a later registration under the same name takes
        // precedence over a built-in one.
        for (auto e = registry.rbegin(); e != registry.rend() && !found; ++e) {
            for (const std::string& n : SplitList(e->ContClass->GetCoding())) {
                if (SameTextAscii(n, name)) {
                    found = e->ContClass;
                    break;
                }
            }
        }
        if (!found) {
            // A coding we cannot undo: the body goes out as it came.
            FreeDecoders();
            return;
        }
        // The new decoder outputs to the current head and then becomes the head. For "deflate,
        // gzip" the bytes enter gzip, go on to deflate and end in Sink, undoing the codings in
        // reverse order of their application.
        std::unique_ptr<THttpContentCoding> decoder = found->Create(inputProc_);
        THttpContentCoding* d = decoder.get();
        active_.push_back(std::move(decoder));
        // The raw pointer stays valid while active_ grows, because only the owning pointers move,
        // not the decoders.
        inputProc_ = [d](const char* data, std::size_t count) { d->WriteBuffer(data, count); };
    }
}

void THttpContCodHandler::WriteBuffer(const char* data, std::size_t count) {
    inputProc_(data, count);
}

void THttpContCodHandler::Complete() {
    // The newest decoder is the head. Its held-back bytes must reach the next decoder before that
    // one is completed, or they would come too late.
    for (auto d = active_.rbegin(); d != active_.rend(); ++d)
        (*d)->Complete();
}

void THttpContCodHandler::Sink(const char* data, std::size_t count) {
    // The stream gets each piece before the callback does.
    if (TStream* stream = *rcvdStream_) stream->WriteBuffer(data, static_cast<std::int64_t>(count));
    if (outputProc_) outputProc_(data, count);
}

} // namespace lp
