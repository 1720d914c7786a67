#pragma once
// The Wi-Fi link aggregate of one iteration and the running minimum/maximum/average it is built
// from. A zero stands for a figure that was not reported: it counts towards the divisor of the
// average but never towards the sum, the minimum or the maximum.
#include <concepts>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "model/measurements.hpp"

namespace agent::measure {

template <class T>
requires std::integral<T> || std::floating_point<T>
class MinMaxAvg {
public:
  void Add(T v) {
    count_ += 1;
    intCount_++;
    if (v == 0) return;
    sum_ += v;
    if (v < min_) min_ = v;
    if (v > max_) max_ = v;
  }

  // Minimum, maximum and average (integer quotient for integers); all 0 when nothing was added.
  // A minimum or maximum that no non-zero value reached is 0.
  std::tuple<T, T, T> CalcMinMaxAvg() const {
    if (intCount_ == 0) return {T{}, T{}, T{}};
    const T mn = min_ == kMinStart ? T{} : min_;
    const T mx = max_ == kMaxStart ? T{} : max_;
    return {mn, mx, static_cast<T>(sum_ / count_)};
  }

  int64_t Count() const { return intCount_; }
  T Sum() const { return sum_; }

  // "type:<type>, min: .., max: .., avg: .., sum: .., count: .." for debug logs.
  std::string String() const {
    auto [mn, mx, avg] = CalcMinMaxAvg();
    return fmt::format("type:{}, min: {}, max: {}, avg: {}, sum: {}, count: {}", typeName(), mn, mx,
                       avg, sum_, intCount_);
  }

  // Minimum, maximum and average as texts ("%.2f" for decimals); empty when nothing was added.
  std::tuple<std::string, std::string, std::string> CalcAvgMinMaxString() const {
    if (intCount_ == 0) return {"", "", ""};
    auto [mn, mx, avg] = CalcMinMaxAvg();
    return {format(mn), format(mx), format(avg)};
  }

private:
  static constexpr T kMinStart = static_cast<T>(2147483647);
  static constexpr T kMaxStart = static_cast<T>(-2147483648LL);
  using CountT = std::conditional_t<std::floating_point<T>, T, int64_t>;

  static std::string format(T v) {
    if constexpr (std::floating_point<T>)
      return fmt::format("{:.2f}", v);
    else
      return fmt::format("{}", v);
  }
  static const char* typeName() {
    if constexpr (std::floating_point<T>)
      return "MinMaxAvg<double>";
    else
      return "MinMaxAvg<int64_t>";
  }

  T min_ = kMinStart;
  T max_ = kMaxStart;
  T sum_ = 0;
  CountT count_ = 0;
  int64_t intCount_ = 0;
};

// Reduces the readings of one iteration: network name, first access point, whether it changed,
// and signal and rate figures over the readings whose state is "ok".
WifiLinkAggregate CalculateWifiAggregate(const std::vector<WifiLinkData>& readings);

} // namespace agent::measure
