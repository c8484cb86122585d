#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>

namespace dovrel::cli {

/// The trusted comment a web client's signed file list carries: "dovrel-web X.Y.Z"
/// (scripts/sign-web.sh writes it). A signature with any other comment was made for
/// something else and does not vouch for a page.
inline constexpr char webListCommentPrefix[] = "dovrel-web ";

/// The folder of a web page that a verify-web URL names: an http(s) address of the page
/// ("…/app/"), or of a relay ("http://host:port/", whose page is at /app/). Throws CliExit
/// with status 2 for anything else.
[[nodiscard]] QUrl webPageFolder(const QString &given);

/// Checks the web page at `folder` against its signed file list: the list's signature
/// against the release keys compiled in, then every listed file and the page's entry.
/// Returns the release the page is; throws CliExit with status 1 naming the first file
/// that differs or is missing (or what failed on the way), 2 for an unsigned, wrongly
/// signed or malformed list. `shownUrl` is the address as the person gave it.
[[nodiscard]] QCoro::Task<QString> verifyWebPage(QUrl folder, QString shownUrl,
                                                 std::chrono::milliseconds timeout);

} // namespace dovrel::cli
