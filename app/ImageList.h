#pragma once

#include <QIcon>
#include <QSize>

#include <vector>

// The icons of the rows currently listed, all drawn at one image size. Growing the size
// empties the list, as its images were made for the old size.
class TImageList
{
public:
    explicit TImageList(QSize imageSize = QSize(16, 16))
        : m_size(imageSize)
    {
    }

    QSize imageSize() const { return m_size; }
    void setImageSize(QSize size)
    {
        if (size != m_size) {
            m_size = size;
            m_icons.clear();
        }
    }
    int add(const QIcon& icon)
    {
        m_icons.push_back(icon);
        return static_cast<int>(m_icons.size()) - 1;
    }
    const QIcon& icon(int index) const { return m_icons.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(m_icons.size()); }
    void clear() { m_icons.clear(); }

private:
    QSize m_size;
    std::vector<QIcon> m_icons;
};
