// Asio, Asio SSL and Beast compiled once for the whole project; every other
// unit sees only their declarations (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
