#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

// The files of a folder and their texts, for tests that check what was written there.
using FileContents = QMap<QString, QString>; // file name -> text

// Every file of `folder` with its text (UTF-8); empty when the folder does not exist.
inline FileContents read_folder(const QString& folder) {
    FileContents out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            out.insert(name, QString::fromUtf8(file.readAll()));
        }
    }
    return out;
}
