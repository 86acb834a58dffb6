#pragma once
// One callable made of several lambdas, for std::visit: with one overload per alternative and no
// catch-all, an alternative added to the variant is a compile error until it is handled.

namespace ostrel::common {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace ostrel::common
