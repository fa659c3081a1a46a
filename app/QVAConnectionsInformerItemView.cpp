#include "app/QVAConnectionsInformerItemView.h"

#include <cinttypes>
#include <cstdio>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "app/QVAColor.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiColor.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"

#define kModule "ConnInformer"

namespace {

struct InformerActionInfo {
    const char* action;
    const char* image;
    double width;
    const char* toolTip;
    int64_t state;
};

// "observe" carries the control picture and "control" the observe picture:
// each button shows what pressing it takes away.
constexpr InformerActionInfo kInformerActions[] = {
    { "disconnect", "CIDisconnectTemplate", 18, "Disconnect", kNUiStateOn },
    { "soundEnable", "CISoundTemplate", 18, "Enable sound", kNUiStateOff },
    { "soundDisable", "CISoundTemplate", 18, "Disable sound", kNUiStateOn },
    { "printersEnable", "CIPrintersTemplate", 18, "Enable printers", kNUiStateOff },
    { "printersDisable", "CIPrintersTemplate", 18, "Disable printers", kNUiStateOn },
    { "observe", "CIControlTemplate", 18, "Force observe", kNUiStateOn },
    { "control", "CIObserveTemplate", 18, "Allow control", kNUiStateOn },
    { "chat", "CIChatTemplate", 22, "Open the chat", kNUiStateOn },
};
constexpr double kInformerButtonHeight = 18;
constexpr double kInformerButtonGap = 4;

const InformerActionInfo* informerActionInfo(NString* action)
{
    if (!action)
        return nullptr;
    std::string name = action->stdString();
    for (const InformerActionInfo& info : kInformerActions) {
        if (name == info.action)
            return &info;
    }
    return nullptr;
}

NSmartPtr<NString> informerString(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    return string;
}

void makeInformerLabel(const char* identifier, NUiListRow* row, NSmartPtr<NUiLabel>& out)
{
    NUiLabel::create(informerString(identifier), out);
    row->addControl(out);
}

} // namespace

QVAConnectionsInformerItemView::QVAConnectionsInformerItemView(NString* sessionId, QVAMonotonicClock clock)
    : m_clock(std::move(clock))
{
    NUiListRow::create(sessionId, m_row);
    NUiImageView::create(informerString("m_iconView"), m_iconView);
    m_row->addControl(m_iconView);
    makeInformerLabel("m_nameLabel", m_row, m_nameLabel);
    makeInformerLabel("m_machineUIDLabel", m_row, m_machineUIDLabel);
    makeInformerLabel("m_emailLabel", m_row, m_emailLabel);
    makeInformerLabel("m_sessionNameLabel", m_row, m_sessionNameLabel);
    makeInformerLabel("m_typeLabel", m_row, m_typeLabel);
    makeInformerLabel("m_durationLabel", m_row, m_durationLabel);
    // It counts the seconds on its own: a line per change would be a line a
    // second for every session.
    m_durationLabel->setTicking(true);
    updateColors();
    layout();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->addObserver(
            NNotificationCallback::createWeak(this, &QVAConnectionsInformerItemView::viewDidChangeEffectiveAppearance),
            NSTR(kNUiAppearanceDidChangeNotification), nullptr);
}

QVAConnectionsInformerItemView::~QVAConnectionsInformerItemView()
{
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    if (center)
        center->removeObserver(this, nullptr, nullptr);
}

void QVAConnectionsInformerItemView::create(NString* sessionId, QVAMonotonicClock clock,
    NSmartPtr<QVAConnectionsInformerItemView>& out)
{
    out = NSmartPtr<QVAConnectionsInformerItemView>(new QVAConnectionsInformerItemView(sessionId, std::move(clock)));
}

void QVAConnectionsInformerItemView::imageForAction(NString* action, NSmartPtr<NString>& out)
{
    const InformerActionInfo* info = informerActionInfo(action);
    out = info ? informerString(info->image) : nullptr;
}

void QVAConnectionsInformerItemView::tooltipForAction(NString* action, NSmartPtr<NString>& out)
{
    const InformerActionInfo* info = informerActionInfo(action);
    if (!info) {
        out = informerString("");
        return;
    }
    NLocalizedString(info->toolTip, "[Mac] Connections Informer - button tooltip", out);
}

int64_t QVAConnectionsInformerItemView::stateForAction(NString* action)
{
    const InformerActionInfo* info = informerActionInfo(action);
    return info ? info->state : kNUiStateOn;
}

void QVAConnectionsInformerItemView::setupButtonsWithAvailableActions(NArray* actions, bool isOwnSession)
{
    for (const std::string& name : m_actionOrder)
        m_row->removeControl(informerString(name.c_str()));
    m_actionButtonsMap.clear();
    m_actionOrder.clear();

    uint64_t count = actions ? actions->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> element;
        actions->objectAtIndex(i, element);
        auto* action = NCast<NString>(element.get());
        if (action && !isOwnSession && action->stdString() == "disconnect")
            continue;
        NSmartPtr<NString> image;
        imageForAction(action, image);
        if (!image) {
            NLog(kModule, this, 1, "unknown action: %s.", action ? action->stdString().c_str() : "(null)");
            continue;
        }
        std::string name = action->stdString();
        // A list naming one action twice keeps one button for it.
        if (m_actionButtonsMap.count(name))
            continue;
        NSmartPtr<NUiButton> button;
        NUiButton::create(action, NUiButton::Type::Image, button);
        button->setState(stateForAction(action));
        button->setImageName(image);
        NSmartPtr<NString> toolTip;
        tooltipForAction(action, toolTip);
        button->setToolTip(toolTip);
        m_row->addControl(button);
        m_actionButtonsMap[name] = button;
        m_actionOrder.push_back(name);
    }
    layout();
}

std::string QVAConnectionsInformerItemView::actionForButton(NUiButton* button) const
{
    for (const auto& [name, candidate] : m_actionButtonsMap) {
        if (candidate.get() == button)
            return name;
    }
    return std::string();
}

void QVAConnectionsInformerItemView::setConnectTS(int64_t connectTS, int64_t oldSessionsDuration)
{
    m_connectTS = connectTS;
    m_oldSessionsDuration = oldSessionsDuration;
    updateDuration();
}

std::string QVAConnectionsInformerItemView::formatDuration(uint64_t seconds)
{
    char text[48];
    snprintf(text, sizeof text, "%llu:%02d:%02d", (unsigned long long)(seconds / 3600), int(seconds / 60 % 60),
        int(seconds % 60));
    return text;
}

void QVAConnectionsInformerItemView::updateDuration()
{
    // Saturating sums: the times come from the agent server's records, and
    // a start in the future (or a sum past the range) shows 0:00:00 rather
    // than a wrapped count.
    int64_t now = m_clock ? m_clock() : 0;
    int64_t total = 0;
    if (__builtin_add_overflow(now, m_oldSessionsDuration, &total))
        total = m_oldSessionsDuration > 0 ? INT64_MAX : INT64_MIN;
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(total, m_connectTS, &elapsed))
        elapsed = m_connectTS < 0 ? INT64_MAX : 0;
    uint64_t seconds = elapsed > 0 ? uint64_t(elapsed / 1000000) : 0;
    m_durationLabel->setStringValue(informerString(formatDuration(seconds).c_str()));
}

void QVAConnectionsInformerItemView::setHaveUsername(bool haveUsername)
{
    m_emailHeight = haveUsername ? kEmailLineHeight : 0;
    layout();
}

void QVAConnectionsInformerItemView::setHaveSessionName(bool haveSessionName)
{
    m_sessionNameHeight = haveSessionName ? kSessionNameLineHeight : 0;
    layout();
}

void QVAConnectionsInformerItemView::setUserImage(NObject* image)
{
    if (!image)
        return;
    m_haveUserImage = true;
    m_iconView->setImage(image);
    m_iconView->setImageName(nullptr);
}

void QVAConnectionsInformerItemView::updateColors()
{
    if (!m_haveUserImage)
        m_iconView->setImageName(QVAColor::isDarkTheme() ? NSTR("CIUserDark") : NSTR("CIUser"));
    NSmartPtr<NUiColor> secondLine;
    QVAColor::informerSecondLineLabelColor(secondLine);
    NSmartPtr<NString> text;
    secondLine->modelText(text);
    m_typeLabel->setTextColor(text);
    m_sessionNameLabel->setTextColor(text);
    m_durationLabel->setTextColor(text);
}

void QVAConnectionsInformerItemView::viewDidChangeEffectiveAppearance(NNotification*)
{
    updateColors();
}

void QVAConnectionsInformerItemView::drawRect(double width, std::vector<Line>& out)
{
    out.clear();
    if (!m_haveSeparator)
        return;
    NSmartPtr<NUiColor> color;
    QVAColor::informerSeparatorColor(color);
    out.push_back({ NUiRect { 8, 1, width - 16, 0 }, color });
}

double QVAConnectionsInformerItemView::height() const
{
    return kTopMargin + kNameLineHeight + kLineSpacing + m_emailHeight + kLineSpacing + m_sessionNameHeight
        + kLineSpacing + kTypeLineHeight + kBottomMargin;
}

void QVAConnectionsInformerItemView::layout()
{
    // Frames in row coordinates, origin at the bottom left: the icon at 9
    // points from the left, vertically centred; the text 10 points right of
    // it; the machine id and the buttons against the right margin.
    double h = height();
    double w = kRowWidth;
    double textX = 9 + kIconSize + 10;
    m_iconView->setFrame({ 9, (h - kIconSize) / 2, kIconSize, kIconSize });

    double buttonsWidth = 0;
    for (const std::string& name : m_actionOrder) {
        const InformerActionInfo* info = informerActionInfo(informerString(name.c_str()));
        buttonsWidth += (buttonsWidth > 0 ? kInformerButtonGap : 0) + (info ? info->width : 18);
    }
    double x = w - 10 - buttonsWidth;
    for (const std::string& name : m_actionOrder) {
        const InformerActionInfo* info = informerActionInfo(informerString(name.c_str()));
        double width = info ? info->width : 18;
        m_actionButtonsMap[name]->setFrame({ x, 10, width, kInformerButtonHeight });
        x += width + kInformerButtonGap;
    }

    double nameY = h - kTopMargin - kNameLineHeight;
    double emailY = nameY - kLineSpacing - m_emailHeight;
    double sessionY = emailY - kLineSpacing - m_sessionNameHeight;
    double textWidth = w - 10 - textX;
    m_nameLabel->setFrame({ textX, nameY, textWidth / 2, kNameLineHeight });
    m_machineUIDLabel->setFrame({ textX + textWidth / 2, nameY, textWidth / 2, kNameLineHeight });
    m_emailLabel->setFrame({ textX, emailY, textWidth, m_emailHeight });
    m_sessionNameLabel->setFrame({ textX, sessionY, textWidth, m_sessionNameHeight });
    double lineWidth = (textWidth - buttonsWidth - 10) / 2;
    m_typeLabel->setFrame({ textX, kBottomMargin, lineWidth, kTypeLineHeight });
    m_durationLabel->setFrame({ textX + lineWidth + 10, kBottomMargin, lineWidth, kTypeLineHeight });
}
