/*
 * Keeps certificate objects, creating them through a replaceable class function, finding them by
 * SHA-1 digest and deleting those still held when it is cleared or destroyed.
 */
#include "tls/X509List.h"

#include <openssl/evp.h>

#include <algorithm>

namespace lp {

TX509List::TX509List(TComponent* owner) : owner_(owner) {}

TX509List::~TX509List() {
    Clear();
}

void TX509List::Clear() {
    while (!items_.empty()) {
        TX509Base* item = items_.back();
        items_.pop_back();
        // Must be null before the delete, or the item's destructor would call Detach on this list.
        item->list_ = nullptr;
        delete item;
    }
}

void TX509List::SetX509Class(TX509Class value) {
    if (value == x509Class_) return;
    if (!items_.empty()) IcsAssertFailed("The X509 class should only be set when the list is empty");
    x509Class_ = value;
}

TX509Base* TX509List::Add(::X509* cert) {
    TX509Base* item = x509Class_(owner_, cert);
    item->list_ = this;
    items_.push_back(item);
    return item;
}

TX509Base* TX509List::FindBySha1(const THashBytes20& digest) {
    // An empty digest stands for "not computed", so it must not match anything.
    if (digest.size() != 20) return nullptr;
    for (TX509Base* item : items_)
        if (item->X509Handle() && item->GetSha1Digest() == digest) return item;
    return nullptr;
}

TX509Base* TX509List::FindByX509(::X509* cert) {
    if (!cert) return nullptr;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha1(), buf, &len) != 1) return nullptr;
    return FindBySha1(THashBytes20(buf, buf + len));
}

// Only forgets the item; its destructor calls this, so deleting here would free it twice.
void TX509List::Detach(TX509Base* item) {
    items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
}

} // namespace lp
