// The autoresponder of a mail address as the handler store knows it: a recipient handler of the
// template "autoresponder" at the hook "before-local", registered or unregistered here.
//
// Failures are reported through the log hook at error level; the function returns 0 or -1 and
// never ends the process. A mail name or domain that cannot stand in the store's paths is
// refused there, before anything is created.
#ifndef MAILVANE_MAIL_AUTORESPONDER_H
#define MAILVANE_MAIL_AUTORESPONDER_H

// The program the handler runner starts for an autoresponder.
#define AUTORESPONDER_HOOK_PROGRAM "/opt/vop/handlers/hooks/autoresponder"

extern "C" {

// mailnames and domains are lists separated by commas and blanks. For every address
// mailname@domain (the domain in ASCII form), action 2 registers the autoresponder handler
// (enabled) unless there is one, action 3 removes it when there is one; other actions do nothing.
int autoresponder_action(const char* mailnames, const char* domains, int action);
}

#endif
