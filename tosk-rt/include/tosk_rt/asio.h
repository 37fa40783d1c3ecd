// The async runtime's common vocabulary: Asio with C++20 coroutines. Only the
// narrow Asio headers are pulled in here; the implementation is compiled once
// (BOOST_ASIO_SEPARATE_COMPILATION).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tosk_rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Completion token that returns (error_code, ...) as a tuple instead of
// throwing: normal endings stay values.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace tosk_rt
