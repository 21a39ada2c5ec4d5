#pragma once
// One visitor from several lambdas, for std::visit.

namespace qm::base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Compilers without aggregate deduction (clang 14) need the guide.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace qm::base
