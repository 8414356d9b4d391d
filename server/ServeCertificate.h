// The certificate of linkprobe-cli serve --tls when none is given: a CA made for this run and a
// server certificate for 127.0.0.1, ::1 and localhost signed by it. A client checks the server
// with the CA file (curl --cacert). The CA's key is never written; the server's key is written
// with mode 0600 inside a fresh 0700 folder.
#pragma once

#include <string>

namespace lp {

struct TServeCertificateFiles {
    std::string folder;   // the fresh temporary folder that holds the three files
    std::string caFile;   // the CA certificate (PEM), for the clients
    std::string certFile; // the server certificate (PEM)
    std::string keyFile;  // the server's private key (PEM, mode 0600)
};

// Makes the folder and the files; raises std::runtime_error with the reason on failure.
TServeCertificateFiles MakeServeCertificate();
// Removes the folder and its files (nothing when folder is empty).
void RemoveServeCertificate(const TServeCertificateFiles& files);

} // namespace lp
