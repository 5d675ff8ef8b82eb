/*
 * Builds user messages from string resources and shows them on behalf of `owner`: OpenURL() speaks
 * up only when the desktop could not open the address, while ShowInternalError() always does and
 * adds the contact page.
 */
#include "shell/user_messages.h"

#include "resources/string_table.h"
#include "shell/string_format.h"
#include "shell/desktop.h"
#include "shell/installation.h"

std::string ContactPageURL() {
    return VendorPageURL("/contact.html");
}

void OpenURL(QWidget* owner, const std::string& url) {
    CDesktop& desktop = Desktop();
    // Success returns here, so the clipboard keeps its contents unless opening failed.
    if (desktop.OpenUrl(url))
        return;
    // The message promises the clipboard even when the copy fails, as it always has.
    desktop.CopyToClipboard(owner, url);
    desktop.MessageBox(owner, FormatResourceString(IDS_OPEN_URL_FAILED, url.c_str()),
                       MessageIcon::Error, MessageButtons::Ok);
}

void ShowInternalError(QWidget* owner, int code, int detail) {
    ShowMessage(owner,
                FormatResourceString(IDS_INTERNAL_ERROR, code, detail, ContactPageURL().c_str()),
                MessageIcon::Error);
}
