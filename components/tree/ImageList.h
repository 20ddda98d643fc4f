#pragma once

// Pictures by key for the tree control ("Node", "NodeSelected", "Text", "TextSelected").

#include <QHash>
#include <QIcon>
#include <QSize>
#include <QString>

class ImageList
{
public:
    QSize ImageSize{32, 32};
    void Add(const QString& key, const QIcon& picture) { m_images.insert(key, picture); }
    bool Exists(const QString& key) const { return m_images.contains(key); }
    QIcon Item(const QString& key) const { return m_images.value(key); }
    int Count() const { return static_cast<int>(m_images.size()); }

private:
    QHash<QString, QIcon> m_images;
};
