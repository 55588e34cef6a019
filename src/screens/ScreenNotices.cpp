/*
 * Carries a notice from the screen states over to the floating notice widget, adding the caller's
 * action label and callback on the way.
 */
#include "screens/ScreenNotices.h"

#include "widgets/FloatingNotice.h"

FloatingNotice *showScreenNotice(QWidget *context, const ScreenNotice &notice, const QString &actionLabel,
                                 std::function<void()> action)
{
    NoticeOptions options;
    options.actionLabel = actionLabel;
    options.action = std::move(action);
    options.text = notice.text;
    options.durationMs = notice.durationMs;
    options.iconName = notice.iconName;
    // The two tone enums are separate types, so each value is matched by name. A tone added to
    // ScreenNotice needs its own case here, or options.tone keeps its default.
    switch (notice.tone) {
    case ScreenNotice::Tone::plain:
        options.tone = NoticeTone::plain;
        break;
    case ScreenNotice::Tone::error:
        options.tone = NoticeTone::error;
        break;
    case ScreenNotice::Tone::warning:
        options.tone = NoticeTone::warning;
        break;
    case ScreenNotice::Tone::success:
        options.tone = NoticeTone::success;
        break;
    case ScreenNotice::Tone::info:
        options.tone = NoticeTone::info;
        break;
    }
    return FloatingNotice::show(context, options);
}
