/*
 * Turns TLS failures into the platform's negative status numbers, and those numbers into English.
 * A received alert byte or a local OpenSSL verify error goes through its own mapping to a status,
 * which the two text functions then describe, one in the protocol's terms and one in words for a
 * user. A second mapping of verify errors gives the result codes of a trust evaluation, a separate
 * range from the TLS statuses. Nothing here holds state, but the bare numbers must agree across
 * the switches.
 */
#include "platform/tls/TLSStatus.h"

#include <openssl/x509_vfy.h>

namespace muvelo::platform::tls {

// The numbers follow no formula, so the pairs are written out: alert 40 gives -9824, while 112
// gives -9865 and 116 gives -9863. A number added here needs a case in both statusWords and
// statusText, or it falls to their defaults.
int32_t statusForReceivedAlert(uint8_t alert) {
    switch (alert) {
        case 10: return -9819;
        case 20: return -9820;
        case 22: return -9822;
        case 40: return -9824;
        case 42: return -9825;
        case 43: return -9826;
        case 44: return -9827;
        case 45: return -9828;
        case 46: return -9829;
        case 47: return -9830;
        case 48: return -9831;
        case 49: return -9832;
        case 50: return -9833;
        case 51: return -9834;
        case 70: return -9836;
        case 71: return -9837;
        case 80: return -9838;
        case 90: return -9839;
        case 112: return -9865;
        case 116: return -9863;
        // An alert with no case above, such as 86 or 120, still gives a failure status, -9802.
        default: return status::fatalAlert;
    }
}

int32_t statusForVerifyError(int e) {
    switch (e) {
        // With no certificate error to tell, the failure lies elsewhere in the exchange, so it
        // becomes the general -9800 and not a success.
        case X509_V_OK: return status::protocol;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return status::unknownRoot;
        // No issuer was found, so the chain stays incomplete; a chain that does reach a
        // self-signed certificate is told apart above.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return status::noRootCertificate;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return status::certificateExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return status::certificateNotYetValid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
            return status::hostNameMismatch;
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_INVALID_EXTENSION:
        // The code for a rejection by an application's own check. It shares -9808 with the
        // decoding failures, the same number as verifyHookRejected.
        case X509_V_ERR_APPLICATION_VERIFICATION:
            return status::certificateMalformed;
        default:
            // Takes the rest, such as a wrong purpose or a bad signature, and also
            // X509_V_ERR_UNSPECIFIED, which Trust gives for a leaf that does not parse.
            return status::badCertificate;
    }
}

// Coarser than statusForVerifyError: a missing issuer and a self-signed root both give notTrusted
// here. Trust::evaluate calls it only after a failure.
int32_t trustCodeForVerifyError(int e) {
    switch (e) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return trustcode::notTrusted;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return trustcode::certificateExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return trustcode::hostNameMismatch;
        default:
            // The sign tells the two kinds of result apart: a certificate not yet valid comes back
            // as OpenSSL's own 9, an expired one as -67818.
            return e;
    }
}

std::string statusWords(int32_t s) {
    switch (s) {
        case -9819: return "a message came that was not expected";
        case -9820: return "a record failed its integrity check";
        case -9822: return "a record was too long";
        case -9824: return "the two sides share no settings they both support";
        // The certificate alerts are the server's judgement of the client's certificate. Faults
        // found locally in the server's certificate arrive as the named constants further down.
        case -9825: return "the client certificate was refused";
        case -9826: return "the client certificate's kind is not supported";
        case -9827: return "the client certificate is revoked";
        case -9828: return "the client certificate has expired";
        case -9829: return "the client certificate was not accepted";
        case -9830: return "a value in the handshake was out of range";
        case -9831: return "the client certificate's issuer is not trusted";
        case -9832: return "access was denied";
        case -9833: return "a handshake message did not read";
        case -9834: return "a signature or key check failed";
        case -9836: return "the TLS version is not supported";
        case -9837: return "stronger security is required";
        case -9838: return "the server had an internal error";
        case -9839: return "the handshake was cancelled";
        case -9863: return "a client certificate is required";
        case -9865: return "the server name asked for is not known there";
        case status::fatalAlert: return "the server ended the handshake with an alert";
        case status::protocol: return "the TLS exchange with the server broke down";
        case status::closedGracefully: return "the server closed the connection during the handshake";
        case status::closedNoNotify: return "the server's TLS stream ended without its close_notify";
        case status::badCertificate: return "the server's certificate chain is not valid";
        // Worded loosely because a rejection by the verify hook arrives with this same status.
        case status::certificateMalformed: return "the server's certificate did not pass verification";
        case status::unknownRoot: return "the server's certificate chain ends in an unknown or self-signed root";
        case status::noRootCertificate: return "no issuer was found for the server's certificate";
        case status::certificateExpired: return "the server's certificate has expired";
        case status::certificateNotYetValid: return "the server's certificate is not valid yet";
        case status::hostNameMismatch: return "the server's certificate is for another name";
        default: return "a TLS failure of no known meaning";
    }
}

// Needs the same cases as statusWords. Equal values cannot both have a case, so
// certificateMalformed also answers for verifyHookRejected.
std::string statusText(int32_t s) {
    switch (s) {
        case -9819: return "unexpected_message alert";
        case -9820: return "bad_record_mac alert";
        case -9822: return "record_overflow alert";
        case -9824: return "handshake_failure alert";
        case -9825: return "bad_certificate alert";
        case -9826: return "unsupported_certificate alert";
        case -9827: return "certificate_revoked alert";
        case -9828: return "certificate_expired alert";
        case -9829: return "certificate_unknown alert";
        case -9830: return "illegal_parameter alert";
        case -9831: return "unknown_ca alert";
        case -9832: return "access_denied alert";
        case -9833: return "decode_error alert";
        case -9834: return "decrypt_error alert";
        case -9836: return "protocol_version alert";
        case -9837: return "insufficient_security alert";
        case -9838: return "internal_error alert";
        case -9839: return "user_canceled alert";
        case -9863: return "certificate_required alert";
        case -9865: return "unrecognized_name alert";
        case status::fatalAlert: return "fatal alert";
        case status::protocol: return "SSL protocol error";
        case status::closedGracefully: return "connection closed during the handshake";
        case status::closedNoNotify: return "connection closed without close_notify";
        case status::badCertificate: return "invalid certificate chain";
        case status::certificateMalformed: return "bad certificate format or rejected by verification";
        case status::unknownRoot: return "certificate chain ends in an unknown or self-signed root";
        case status::noRootCertificate: return "no issuer certificate found";
        case status::certificateExpired: return "certificate expired";
        case status::certificateNotYetValid: return "certificate not yet valid";
        case status::hostNameMismatch: return "certificate host name mismatch";
        // Keeps the number of a status without a name: -9999 gives "TLS status -9999".
        default: return "TLS status " + std::to_string(s);
    }
}

}  // namespace muvelo::platform::tls
