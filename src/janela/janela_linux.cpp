// Janela nativa no Linux: GTK 3 com um WebKitGTK 4.1 no endereço da ponte. Tudo o que toca
// no GTK roda na linha de Rodar; as outras linhas mandam trabalho para ela pelo contexto
// principal do GLib.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "comum/log.hpp"
#include "janela/hospedeiro.hpp"
#include "janela/ponte.hpp"

namespace tavrel::janela {

namespace {

// O que as funções mandadas para a linha do GTK enxergam. Depois que a janela é destruída,
// janela fica nula e elas não fazem nada.
struct Vivo {
  GtkWindow *janela = nullptr;
  bool terminar = false; // Terminar chegou antes do laço começar
};

class CascaGtk : public Casca {
public:
  CascaGtk(const Opcoes &op, Avisos avisos)
      : titulo_(op.Titulo), largura_(op.Largura), altura_(op.Altura),
        larguraMinima_(op.LarguraMinima), alturaMinima_(op.AlturaMinima), fundo_(op.Fundo),
        escuro_(op.TemaEscuro), avisos_(std::move(avisos)), vivo_(std::make_shared<Vivo>()) {}

  Erro Rodar(const std::string &url) override {
    if (!gtk_init_check(nullptr, nullptr))
      return Erro("janela: sem tela grafica para abrir a janela (DISPLAY)");
    if (escuro_)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    base_ = url;

    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *janela = GTK_WINDOW(w);
    gtk_window_set_title(janela, titulo_.c_str());
    gtk_window_set_default_size(janela, largura_, altura_);
    gtk_widget_set_size_request(w, larguraMinima_, alturaMinima_);
    GdkRGBA cor{fundo_.r / 255.0, fundo_.g / 255.0, fundo_.b / 255.0, fundo_.a / 255.0};
    pintarFundo(w, cor);

    WebKitWebView *web = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // O fundo da página antes dela pintar: nada branco pisca ao abrir.
    webkit_web_view_set_background_color(web, &cor);
    WebKitSettings *cfg = webkit_web_view_get_settings(web);
    webkit_settings_set_enable_developer_extras(cfg, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(cfg, TRUE);
    g_signal_connect(web, "decide-policy", G_CALLBACK(decidir), this);
    g_signal_connect(web, "context-menu", G_CALLBACK(semMenu), nullptr);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(recarregar), nullptr);
    g_signal_connect(w, "delete-event", G_CALLBACK(fechou), this);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(web));
    webkit_web_view_load_uri(web, url.c_str());
    gtk_widget_show_all(w);

    bool terminar;
    {
      std::lock_guard trava(mu_);
      vivo_->janela = janela;
      terminar = vivo_->terminar;
    }
    avisos_.Pronta();
    if (!terminar)
      gtk_main();
    {
      std::lock_guard trava(mu_);
      vivo_->janela = nullptr;
    }
    gtk_widget_destroy(w);
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    return {};
  }

  void Titulo(const std::string &titulo) override {
    naJanela([titulo](GtkWindow *j) { gtk_window_set_title(j, titulo.c_str()); });
  }
  void Tamanho(int largura, int altura) override {
    naJanela([largura, altura](GtkWindow *j) { gtk_window_resize(j, largura, altura); });
  }
  void Frente() override {
    naJanela([](GtkWindow *j) { gtk_window_present(j); });
  }
  void Esconder() override {
    naJanela([](GtkWindow *j) { gtk_widget_hide(GTK_WIDGET(j)); });
  }
  void Terminar() override {
    {
      std::lock_guard trava(mu_);
      if (!vivo_->janela) {
        vivo_->terminar = true;
        return;
      }
    }
    naJanela([](GtkWindow *) { gtk_main_quit(); });
  }

private:
  // Manda f para a linha do GTK; lá, só roda se a janela ainda existe.
  void naJanela(std::function<void(GtkWindow *)> f) {
    struct Tarefa {
      std::shared_ptr<Vivo> vivo;
      std::mutex *mu;
      std::function<void(GtkWindow *)> f;
    };
    auto *t = new Tarefa{vivo_, &mu_, std::move(f)};
    // Sempre pela fila do laço (g_main_context_invoke rodaria f aqui mesmo quando o laço
    // ainda não tomou o contexto).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto *t = static_cast<Tarefa *>(p);
          // Lida na linha do GTK, a mesma que zera o ponteiro: não precisa da trava aqui.
          if (t->vivo->janela)
            t->f(t->vivo->janela);
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer p) { delete static_cast<Tarefa *>(p); });
  }

  static void pintarFundo(GtkWidget *w, const GdkRGBA &cor) {
    GtkCssProvider *css = gtk_css_provider_new();
    gchar *c = gdk_rgba_to_string(&cor);
    std::string regra = std::string("window { background-color: ") + c + "; }";
    g_free(c);
    gtk_css_provider_load_from_data(css, regra.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // O botão de fechar: a janela some na hora; AoFechar roda na linha de controle e o laço
  // só acaba em Terminar.
  static gboolean fechou(GtkWidget *w, GdkEvent *, gpointer eu) {
    gtk_widget_hide(w);
    static_cast<CascaGtk *>(eu)->avisos_.PedirFechar();
    return TRUE;
  }

  // O processo da página morreu (falta de memória, quebra): a janela não fica em branco.
  static void recarregar(WebKitWebView *web, WebKitWebProcessTerminationReason motivo, gpointer) {
    if (motivo == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
      return;
    logf("janela: o processo da pagina terminou ({}); recarregando", static_cast<int>(motivo));
    webkit_web_view_reload(web);
  }

  static gboolean semMenu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *,
                          gpointer) {
    return TRUE;
  }

  // A janela só navega dentro da ponte; um link https vai para o navegador padrão.
  static gboolean decidir(WebKitWebView *, WebKitPolicyDecision *d, WebKitPolicyDecisionType tipo,
                          gpointer eu) {
    if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        tipo != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto *acao = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const gchar *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
    std::string_view u = uri ? uri : "";
    const std::string &base = static_cast<CascaGtk *>(eu)->base_;
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.substr(0, base.size()) == base)
      return FALSE;
    webkit_policy_decision_ignore(d);
    if (urlAceita(u) && webkit_navigation_action_is_user_gesture(acao))
      if (auto e = abrirEndereco(std::string(u)))
        logf("janela: nao foi possivel abrir o navegador: {}", e.texto());
    return TRUE;
  }

  std::string titulo_;
  int largura_, altura_, larguraMinima_, alturaMinima_;
  Cor fundo_;
  bool escuro_;
  Avisos avisos_;
  std::string base_;
  std::mutex mu_;
  std::shared_ptr<Vivo> vivo_;
};

} // namespace

std::unique_ptr<Casca> criarNativa(const Opcoes &opcoes, Avisos avisos) {
  return std::make_unique<CascaGtk>(opcoes, std::move(avisos));
}

} // namespace tavrel::janela
