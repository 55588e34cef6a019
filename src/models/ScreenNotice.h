#pragma once

#include <QMetaType>
#include <QString>

// A notice a screen's state asks its view to show: the text, what it means (and so its
// colour), how long it stays and an optional icon before the text.
struct ScreenNotice
{
    enum class Tone { plain, error, warning, success, info };
    static constexpr int defaultDurationMs = 4000;

    ScreenNotice(QString message = {}, Tone meaning = Tone::plain, int shownForMs = defaultDurationMs,
                 QString icon = {})
        : text(std::move(message)), tone(meaning), durationMs(shownForMs), iconName(std::move(icon))
    {
    }

    QString text;
    Tone tone = Tone::plain;
    int durationMs = defaultDurationMs;
    QString iconName;

    bool operator==(const ScreenNotice &other) const = default;
};

Q_DECLARE_METATYPE(ScreenNotice)
