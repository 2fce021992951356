#pragma once

// The names the Inbox and the Sent folder go by, for every caller: the indexer's default
// folders, the default folders of the mailbox layer and its search for a store's owner. Each list
// is tried in order, first match wins. Later entries were added after the first ones shipped:
// appended, so every mailbox that resolved before resolves to the same folder.

namespace kivrel::outlook {

inline constexpr const char* kInboxNames[] = {"Inbox",
                                              "Posteingang",
                                              "Boîte de réception",
                                              "Bandeja de entrada",
                                              "Caixa de Entrada",
                                              "Posta in arrivo",
                                              "Postvak IN",
                                              "Odebrane"};
// Gmail keeps Sent below a container of its own.
inline constexpr const char* kGmailContainerNames[] = {"[Gmail]", "[Google Mail]"};
inline constexpr const char* kGmailSentNames[] = {"Sent Mail", "Sent"};
inline constexpr const char* kSentNames[] = {"Sent Items",         "Sent",
                                             "Elementos enviados", "Enviados",
                                             "Gesendet",           "Éléments envoyés",
                                             "Elements envoyés",   "Inviati",
                                             "Verzonden",          "Wysłane",
                                             "Sent Mail",          "Itens Enviados",
                                             "Gesendete Elemente", "Posta inviata"};

}  // namespace kivrel::outlook
