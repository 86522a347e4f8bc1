// Version 4 public-key bodies rebuilt from the raw material the service
// reports for encryption subkeys, their fingerprints and key ids, and the
// 32-bit time check of v4 packets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace qo::openpgpkit {

enum SubkeyAlgorithm : uint8_t {
  kSubkeyAlgorithmNone = 0,
  kSubkeyAlgorithmRSA = 1,
  kSubkeyAlgorithmCv25519 = 18,
  kSubkeyAlgorithmMLKEM768X25519 = 35,
  kSubkeyAlgorithmECDHP256 = 241,
  kSubkeyAlgorithmECDHP384 = 242,
  kSubkeyAlgorithmECDHP521 = 243,
};

enum ECDHCurve : int {
  kECDHCurveCv25519 = 0,
  kECDHCurveNISTP256 = 1,
  kECDHCurveNISTP384 = 2,
  kECDHCurveNISTP521 = 3,
};

struct KDFParams {
  uint8_t hash_id = 0;
  uint8_t cipher_id = 0;
};

struct ECDHCurveParams {
  std::string oid;
  KDFParams kdf;
};

inline constexpr size_t kCurve25519Size = 32;
inline constexpr size_t kMLKEM768PublicKeySize = 1184;
inline constexpr size_t kMLKEM768X25519PublicKeySize = 1216;
inline constexpr size_t kFingerprintSize = 20;
inline constexpr size_t kKeyIDSize = 8;
inline constexpr uint8_t kNativePointPrefix = 0x40;
inline constexpr uint8_t kNistPointPrefix = 0x04;
inline constexpr uint8_t kKeyVersion4 = 4;
inline constexpr uint8_t kHashPrefixPublicKey = 0x99;
inline constexpr uint8_t kKDFFieldLen = 3;
inline constexpr uint8_t kKDFFieldReserved = 1;
inline constexpr KDFParams kDefaultKDF{8, 7};

// The curve table (OIDs and the KDF fields gpg writes), built once.
const std::map<ECDHCurve, ECDHCurveParams>& ECDHCurves();
// Uncompressed point sizes of the NIST curves: 65, 97, 133.
const std::map<ECDHCurve, size_t>& NistPointSizes();

// The v4 fingerprint of an encryption subkey's material.
Result<std::string> SubkeyFingerprint(SubkeyAlgorithm algorithm,
                                      std::string_view material, Time created);
Result<std::string> NISTECDHSubkeyFingerprint(ECDHCurve curve,
                                              std::string_view point, Time created);
// The NIST curve of 241, 242 or 243.
std::optional<ECDHCurve> ECDHCurveOfSubkeyAlgorithm(SubkeyAlgorithm algorithm);
// The last 8 octets of a 20-octet fingerprint, big-endian.
Result<uint64_t> KeyIDFromFingerprint(std::string_view fingerprint);
// The X25519 key followed by the ML-KEM-768 encapsulation key.
Result<std::string> MLKEM768X25519KeyMaterial(std::string_view x25519,
                                              std::string_view mlkem);

// Bodies.
std::string RSAPublicKeyBody(uint32_t created, std::string_view n,
                             std::string_view e);
std::string ECDHPublicKeyBody(uint32_t created, std::string_view x25519);
Result<std::string> NISTECDHPublicKeyBody(uint32_t created, ECDHCurve curve,
                                          std::string_view point);
Result<std::string> MLKEM768X25519PublicKeyBody(uint32_t created,
                                                std::string_view material);
Result<ECDHCurveParams> ECDHParamsForCurve(ECDHCurve curve);

// 0x99, the body length in two octets, the body; and its SHA-1.
std::string HashablePublicKey(std::string_view body);
std::string V4Fingerprint(std::string_view body);

// Seconds since 1970 as 32 bits, or "<word> <instant> outside the v4 32-bit
// timestamp range".
Result<uint32_t> UnixUint32(Time t, std::string_view word);

}  // namespace qo::openpgpkit
