// TX509List: certificates in an owning list, found again by their SHA-1 digest. The TLS
// socket keeps the peer's chain in one, each entry with its verification result.
#pragma once

#include <vector>

#include "tls/X509Base.h"

namespace lp {

// Stands for the class of the items a list creates: makes one with owner and a copy of cert.
using TX509Class = TX509Base* (*)(TComponent* owner, ::X509* cert);
template <class T> TX509Base* X509ClassOf(TComponent* owner, ::X509* cert) {
    return new T(owner, cert);
}

class TX509List {
public:
    explicit TX509List(TComponent* owner = nullptr);
    ~TX509List();
    TX509List(const TX509List&) = delete;
    TX509List& operator=(const TX509List&) = delete;

    void Clear();
    int Count() const { return static_cast<int>(items_.size()); }
    TX509Base* Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    TComponent* Owner() const { return owner_; }

    TX509Class X509Class() const { return x509Class_; }
    // Another class may only be set while the list is empty (an assertion otherwise).
    void SetX509Class(TX509Class value);

    // Appends a new item of X509Class holding a copy of cert; returns it.
    TX509Base* Add(::X509* cert);
    // None unless digest has 20 bytes; else the first item whose certificate has that digest.
    TX509Base* FindBySha1(const THashBytes20& digest);
    // The item holding the same certificate (by SHA-1 digest, not identity), or none.
    TX509Base* FindByX509(::X509* cert);

    int LastVerifyResult() const { return lastVerifyResult_; }
    void SetLastVerifyResult(int value) { lastVerifyResult_ = value; }

private:
    friend class TX509Base;
    // An item is going (its owner may free it before the list does).
    void Detach(TX509Base* item);

    TComponent* owner_;
    TX509Class x509Class_ = &X509ClassOf<TX509Base>;
    std::vector<TX509Base*> items_; // owned
    int lastVerifyResult_ = 0;
};

} // namespace lp
