// Boost.Asio and Boost.Beast compiled once for the package (separate compilation:
// every other file of net includes only their declarations and templates).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
