// The clipboard on Qt: one QMimeData item with "text/plain" and, when given,
// "text/rtf". Qt tells about changes made by other applications through
// QClipboard::dataChanged, which the change counter follows; the signal is
// delivered by the Qt event loop, which the main queue runs on.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

#include "base/error.h"
#include "platform/pasteboard.h"

namespace vocalet {

namespace {

const char* const kRtfMimeType = "text/rtf";

class QtPasteboard final : public Pasteboard {
public:
    explicit QtPasteboard(QClipboard* clipboard) : clipboard_(clipboard) {
        QObject::connect(clipboard_, &QClipboard::dataChanged, &receiver_, [this] {
            if (!writing_) ++changeCount_;
        });
    }

    void clearContents() override {
        writing_ = true;
        clipboard_->clear(QClipboard::Clipboard);
        writing_ = false;
        ++changeCount_;
    }

    void setContents(const std::string& text, const std::string& richText) override {
        auto* data = new QMimeData();
        data->setText(QString::fromStdString(text));
        if (!richText.empty()) data->setData(kRtfMimeType, QByteArray(richText.data(), qsizetype(richText.size())));
        writing_ = true;
        clipboard_->setMimeData(data, QClipboard::Clipboard);  // takes ownership
        writing_ = false;
        ++changeCount_;
    }

    std::optional<std::string> string() override {
        const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }

    std::optional<std::string> richText() override {
        const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasFormat(kRtfMimeType)) return std::nullopt;
        QByteArray bytes = data->data(kRtfMimeType);
        return std::string(bytes.constData(), size_t(bytes.size()));
    }

    long long changeCount() override { return changeCount_; }

private:
    QClipboard* clipboard_;
    QObject receiver_;  // disconnects the change signal when the pasteboard goes
    bool writing_ = false;
    long long changeCount_ = 0;
};

}  // namespace

std::shared_ptr<Pasteboard> makeSystemPasteboard() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw Error("The clipboard cannot be used before the application's window system connection is open.");
    return std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
}

}  // namespace vocalet
