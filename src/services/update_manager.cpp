/*
 * Fetches an XML release feed, picks its highest version and reports whether that is newer than
 * the running one. start() checks at once and then on a main-queue timer, and checkForUpdates()
 * runs the same path marked as user-initiated. The download, parseAppcast and compareVersions run
 * on the background pool, and the result returns to onCheckFinished on the main queue. A weak
 * reference to alive_ guards the object against callbacks that arrive after it is gone.
 */
#include "services/update_manager.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>

#include "base/background_pool.h"
#include "base/error.h"
#include "build_settings.h"
#include "platform/http_client.h"

namespace vocalet {
namespace {

std::string nodeText(xmlNode* node) {
    // libxml2 allocates this string for the caller, so it is copied and then released with
    // xmlFree. Surrounding white space is trimmed, and text of nothing but white space becomes
    // empty.
    xmlChar* content = xmlNodeGetContent(node);
    std::string s = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string attribute(xmlNode* node, const char* localName) {
    for (xmlAttr* a = node->properties; a; a = a->next) {
        // The name is compared without its namespace, so a prefixed attribute such as x:version
        // matches "version" when the prefix is declared. The first match wins.
        if (xmlStrcmp(a->name, reinterpret_cast<const xmlChar*>(localName)) == 0) {
            xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
            std::string s = v ? reinterpret_cast<const char*>(v) : "";
            xmlFree(v);
            return s;
        }
    }
    return {};
}

bool named(xmlNode* node, const char* localName) {
    // The type test keeps text and comment nodes out. As with attributes, the namespace is
    // ignored.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(localName)) == 0;
}

void collectItems(xmlNode* node, std::vector<AppcastItem>& items) {
    // Siblings are walked by the loop and levels by recursion, so items are found at any depth; an
    // item's own children are not searched for further items.
    for (xmlNode* n = node; n; n = n->next) {
        if (named(n, "item")) {
            AppcastItem item;
            for (xmlNode* c = n->children; c; c = c->next) {
                if (named(c, "title")) item.title = nodeText(c);
                else if (named(c, "link")) item.link = nodeText(c);
                else if (named(c, "version")) item.version = nodeText(c);
                else if (named(c, "shortVersionString")) item.shortVersionString = nodeText(c);
                else if (named(c, "enclosure")) {
                    // The enclosure's attributes only fill gaps, while a version element assigns
                    // outright. The element therefore wins whichever of the two comes first in the
                    // feed.
                    if (item.version.empty()) item.version = attribute(c, "version");
                    if (item.shortVersionString.empty()) item.shortVersionString = attribute(c, "shortVersionString");
                }
            }
            // An item without a display version could not be compared, so it is dropped.
            if (!item.displayVersion().empty()) items.push_back(std::move(item));
        } else if (n->children) {
            collectItems(n->children, items);
        }
    }
}

// Splits a version into runs of digits and of letters; separators end a run.
std::vector<std::string> versionParts(std::string_view v) {
    std::vector<std::string> parts;
    std::string cur;
    auto kind = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? 1 : std::isalpha(static_cast<unsigned char>(c)) ? 2 : 0; };
    int curKind = 0;
    for (char c : v) {
        int k = kind(c);
        // A separator or a change of kind closes the current run: "1.2b10" gives "1", "2", "b",
        // "10". Separators are never stored, so "1..2" and "1.2" split alike.
        if (k == 0 || (k != curKind && !cur.empty())) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        }
        if (k != 0) cur.push_back(c);
        curKind = k;
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The first character is enough because versionParts never mixes digits and letters in one part.
bool isNumber(const std::string& s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }

// Compares digit runs as text, so numbers too long for an integer type cannot overflow. Without
// leading zeros the longer run is the larger: "010" against "9" becomes "10" against "9" and gives
// 1. A run of zeros becomes empty and ranks lowest.
int compareNumbers(const std::string& a, const std::string& b) {
    size_t ia = a.find_first_not_of('0'), ib = b.find_first_not_of('0');
    std::string_view sa = ia == std::string::npos ? "" : std::string_view(a).substr(ia);
    std::string_view sb = ib == std::string::npos ? "" : std::string_view(b).substr(ib);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    int c = sa.compare(sb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string feedAddress(const std::string& contentServer, UpdateChannel channel) {
    return contentServer + (channel == UpdateChannel::stable ? "/releases/appcast-stable.xml" : "/releases/appcast-latest.xml");
}

std::vector<AppcastItem> parseAppcast(std::string_view xml) {
    // XML_PARSE_NONET stops the parser from fetching anything over the network while it reads the
    // feed.
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "appcast.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // check() catches this and passes the text on as the result's error.
    if (!doc) throw Error("The update feed is not a valid appcast");
    std::vector<AppcastItem> items;
    collectItems(xmlDocGetRootElement(doc), items);
    // The items hold copies of their text, so the tree can be freed before they are returned.
    xmlFreeDoc(doc);
    return items;
}

// Returns -1, 0 or 1. The first part that differs decides, so 1.10 beats 1.9 because 10 is greater
// than 9 as a number.
int compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a), pb = versionParts(b);
    size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        bool hasA = i < pa.size(), hasB = i < pb.size();
        if (hasA && hasB) {
            const auto &x = pa[i], &y = pb[i];
            if (isNumber(x) && isNumber(y)) {
                if (int c = compareNumbers(x, y)) return c;
            } else if (isNumber(x) != isNumber(y)) {
                // 1.2.1 > 1.2b: a number outranks a pre-release tag in the same place.
                return isNumber(x) ? 1 : -1;
            } else {
                // Two letter parts compare by character code: "alpha" comes before "beta", and
                // upper case before lower case.
                int c = x.compare(y);
                if (c) return c < 0 ? -1 : 1;
            }
        } else {
            // One version has run out of parts. sign is the answer if the extra part makes its
            // owner newer: 1.2.1 against 1.2 gives 1. A zero is skipped, not decisive, so in
            // 1.2.0b1 against 1.2 the "b" decides and gives -1.
            const auto& extra = hasA ? pa[i] : pb[i];
            int sign = hasA ? 1 : -1;
            if (isNumber(extra)) {
                // Trailing zeros change nothing: 1.2 == 1.2.0.
                if (extra.find_first_not_of('0') == std::string::npos) continue;
                return sign;
            }
            // A pre-release tag makes the longer version the older one: 1.2b1 < 1.2.
            return -sign;
        }
    }
    return 0;
}

UpdateManager::UpdateManager(std::shared_ptr<HttpClient> http, std::string contentServer, std::string currentVersion,
                             UpdateChannel channel)
    : http_(std::move(http)), currentVersion_(std::move(currentVersion)),
      feedDelegate(std::make_unique<UpdateFeedDelegate>(feedAddress(contentServer, channel))) {}

UpdateManager::UpdateManager() : UpdateManager(HttpClient::shared(), build::kContentServer, build::kVersion) {}

std::shared_future<void> UpdateManager::start() {
    // The returned future covers this first check only, not the repeated ones.
    auto first = check(false);
    std::weak_ptr<bool> alive = alive_;
    // Without the cancel, a second start could leave two timers checking side by side.
    timer_.cancel();
    timer_ = mainQueue().repeatEvery(kCheckInterval, [this, alive] {
        // The tick captures a bare this, so alive is tested before it is used. That holds only if
        // the object is destroyed on the main queue, where it cannot vanish between test and call.
        if (alive.lock()) check(false);
    });
    return first;
}

std::shared_future<void> UpdateManager::checkForUpdates() { return check(true); }

std::shared_future<void> UpdateManager::check(bool userInitiated) {
    // Everything the job needs is copied here on the calling thread, because the manager may be
    // destroyed while the request is under way.
    std::string url = feedURL();
    auto http = http_;
    std::string current = currentVersion_;
    std::weak_ptr<bool> alive = alive_;
    auto* self = this;
    return BackgroundPool::shared()
        .run([=] {
            UpdateCheckResult result;
            result.userInitiated = userInitiated;
            if (!isValidHttpUrl(url)) {
                result.error = "No update feed is configured";
            } else {
                try {
                    HttpRequest request;
                    request.url = url;
                    request.timeoutSeconds = 30;
                    request.totalTimeoutSeconds = 60;
                    HttpResponse response = http->send(request);
                    if (response.status != 200) {
                        result.error = "The update feed answered with status " + std::to_string(response.status);
                    } else {
                        auto items = parseAppcast(response.body);
                        const AppcastItem* newest = nullptr;
                        // newest points into items, so it is usable only within this block; the
                        // chosen item is copied into the result. Among equal versions the first in
                        // the feed is kept.
                        for (const auto& item : items)
                            if (!newest || compareVersions(item.displayVersion(), newest->displayVersion()) > 0)
                                newest = &item;
                        // Strictly greater, so a feed whose newest entry is the running version
                        // leaves both available and error unset, which means up to date.
                        if (newest && compareVersions(newest->displayVersion(), current) > 0) result.available = *newest;
                    }
                } catch (const std::exception& e) {
                    result.error = e.what();
                }
            }
            // self is touched only here, after the alive test. The future completes once the job
            // has posted this, so a caller waiting on it may continue before onCheckFinished has
            // run.
            mainQueue().post([self, alive, result] {
                if (alive.lock() && self->onCheckFinished) self->onCheckFinished(result);
            });
        })
        .share();
}

}  // namespace vocalet
