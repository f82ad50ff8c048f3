// O pedido de fechar que um gerenciador de janelas manda quando se clica no X da janela.
#include <X11/Xlib.h>

namespace tavrel::janela {

bool pedirFecharX(unsigned long janela) {
  Display *d = XOpenDisplay(nullptr);
  if (!d)
    return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = janela;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(d, janela, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
}

} // namespace tavrel::janela
