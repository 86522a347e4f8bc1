// The data of a validator of OpenPGP requests: its coded refusals and its
// tables of algorithm sizes. No command raises these refusals or reads the
// tables; they are kept for the service-side checks that use them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "base/reason.h"

namespace qo::openpgpvalidate {

inline constexpr reason::Refusal kUserIDEmpty{"openpgp_reason_user_id_empty",
                                              "user ID must not be empty"};
inline constexpr reason::Refusal kUserIDNotUTF8{"openpgp_reason_user_id_not_utf8",
                                                "user ID must be valid UTF-8"};
inline constexpr reason::Refusal kUserIDControl{"openpgp_reason_user_id_control",
                                                "user ID must not contain NUL or line breaks"};
inline constexpr reason::Refusal kDocumentEmpty{"openpgp_reason_document_empty",
                                                "document must not be empty"};
inline constexpr reason::Refusal kDecryptKeyBoth{
    "openpgp_reason_decrypt_key_both", "key_id and trial_key_ids are mutually exclusive"};
inline constexpr reason::Refusal kDecryptKeyNeither{
    "openpgp_reason_decrypt_key_neither", "exactly one of key_id or trial_key_ids must be set"};
inline constexpr reason::Refusal kPKESKEmpty{"openpgp_reason_pkesk_empty",
                                             "pkesk must not be empty"};
inline constexpr reason::Refusal kAddSubkeyNone{
    "openpgp_reason_add_subkey_none",
    "subkey_algorithm must not be NONE: add-subkey always mints an encryption subkey"};
inline constexpr reason::Refusal kSubkeyNeedsClassical{
    "openpgp_reason_subkey_needs_classical",
    "an ML-KEM-768+X25519 subkey needs a classical encryption subkey alongside, because GnuPG "
    "can't encrypt to ML-KEM-768+X25519"};
inline constexpr reason::Refusal kUserIDRequired{"openpgp_reason_user_id_required",
                                                 "at least one user ID is required"};

// Modulus sizes of the RSA primary (5, 6, 7) and subkey (6, 7, 8)
// algorithms; the key model's ECDSA curves of the ECDSA primaries
// (ECDSA_NIST_P256 2, P384 3, P521 4); the post-quantum subkey algorithms.
const std::map<int, int>& PrimaryRSABits();
const std::map<int, int>& SubkeyRSABits();
const std::map<int, int>& PrimaryECDSACurve();
const std::set<int>& PostQuantumSubkeyAlgorithms();

}  // namespace qo::openpgpvalidate
