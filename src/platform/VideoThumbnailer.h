#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// A still picture of a video, from the external thumbnailer ("ffmpegthumbnailer -i
// <video> -o <picture> -s 400 -t 10%"). Every run writes its own temporary file, created
// exclusively before the program starts, so tiles made in the same millisecond never
// share one; the file is removed afterwards whatever happened.
namespace VideoThumbnailer {

// The JPEG bytes, or empty when the video is missing or empty, the program is missing,
// fails or writes nothing.
QCoro::Task<QByteArray> generate(QString videoPath);

// The program to run, by name looked up on PATH or by path; tests point it elsewhere.
// Empty restores "ffmpegthumbnailer".
void setProgram(const QString &program);

} // namespace VideoThumbnailer
