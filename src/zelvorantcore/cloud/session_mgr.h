#pragma once

#include <QString>

// Certificates for a new Cloud Worker: a certificate authority of its own, the worker's server
// certificate and a client certificate for this application, made with the system's openssl.
class SSLSessionManager
{
public:
    struct FinalPackage
    {
        QString srv_crt;        // the worker's server certificate
        QString srv_key;        // its private key
        QString app_ca_crt;     // the authority the worker trusts for client certificates
        QString srv_rootCA_pem; // the authority this client trusts for the worker
        QString app_user_pem;   // this client's certificate and private key
    };
    // Throws ZLVError when openssl is missing or fails.
    FinalPackage get_final_package();
};
