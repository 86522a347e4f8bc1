#include "openpgpkit/validate.h"

namespace qo::openpgpvalidate {

const std::map<int, int>& PrimaryRSABits() {
  static const auto* table = new std::map<int, int>{{5, 2048}, {6, 3072}, {7, 4096}};
  return *table;
}

const std::map<int, int>& SubkeyRSABits() {
  static const auto* table = new std::map<int, int>{{6, 2048}, {7, 3072}, {8, 4096}};
  return *table;
}

const std::map<int, int>& PrimaryECDSACurve() {
  static const auto* table = new std::map<int, int>{{2, 2}, {3, 3}, {4, 4}};
  return *table;
}

const std::set<int>& PostQuantumSubkeyAlgorithms() {
  static const auto* table = new std::set<int>{9};
  return *table;
}

}  // namespace qo::openpgpvalidate
