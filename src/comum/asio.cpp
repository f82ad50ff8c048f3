// Compilação separada de Asio, Asio SSL e Beast: o código não-modelo dessas bibliotecas
// é compilado uma vez só aqui, para que as demais unidades compilem rápido.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
