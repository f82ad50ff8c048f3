# Compilação cruzada para o Windows (x86-64) com o mingw-w64 do Debian (variante posix: tem
# std::thread e std::mutex). Os testes rodam no Wine (scripts/wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVREL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVREL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVREL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVREL_MINGW}-windres)

# Nada de /usr/include nem das bibliotecas do Linux: só a árvore do mingw e o que a compilação
# expõe de propósito (cmake/Windows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${TAVREL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executáveis sem DLLs ao lado: libstdc++, libgcc e winpthread entram estáticos.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

