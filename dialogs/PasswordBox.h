#pragma once

#include "base/SecureMemory.h"
#include "base/StringList.h"

#include <QAbstractScrollArea>

// A multi-line password editor that paints one mask character per character typed. Its
// text lives only in wiping storage: it never goes into a QTextDocument, an undo stack or a
// QString that outlives one event. Line breaks are CR LF; text that comes in with LF or CR
// alone keeps them, and lines are split as TStringList splits them, so that every dialog
// and the component count and compare lines alike.
class PasswordBox final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit PasswordBox(QWidget* parent = nullptr);
    ~PasswordBox() override;

    const SecureString& text() const noexcept { return m_text; }
    void setText(std::string_view text);
    // Takes the text over, wiping the caller's copy.
    void takeText(SecureString& text);
    void clear();
    // Every character, line breaks included, replaced by "X": the box's text when it closes.
    void overwriteWithX();
    // The lines as TStringList splits them (a last empty line not counted).
    void lines(TStringList& out) const;
    int lineCount() const;

    QChar passwordChar() const { return m_mask; }
    void setPasswordChar(QChar mask);
    bool isReadOnly() const { return m_readOnly; }
    Q_INVOKABLE void setReadOnly(bool readOnly);
    bool wordWrap() const { return m_wrap; }
    void setWordWrap(bool wrap);
    std::size_t cursorPosition() const { return m_cursor; }

    void selectAll();
    void paste();

signals:
    void textChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    QSize sizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

private:
    struct Row
    {
        std::size_t begin; // byte offset of the row's first character
        std::size_t end;   // byte offset behind its last character (before any line break)
        int chars;         // characters shown on the row
        bool lineStart;    // the row begins a line (not a wrapped continuation)
    };

    void insert(std::string_view bytes);
    void removeRange(std::size_t from, std::size_t to);
    bool removeSelection();
    std::size_t nextBoundary(std::size_t at) const;
    std::size_t previousBoundary(std::size_t at) const;
    void moveTo(std::size_t at, bool extendSelection);
    void layoutRows();
    int rowOf(std::size_t at) const;
    int columnOf(std::size_t at, int row) const;
    std::size_t positionAt(int row, int column) const;
    int charWidth() const;
    int visibleColumns() const;
    void changed();
    void ensureCursorVisible();

    SecureString m_text;
    std::size_t m_cursor = 0;
    std::size_t m_anchor = 0; // the other end of the selection; equal to m_cursor when none
    QChar m_mask = QLatin1Char('*');
    bool m_readOnly = false;
    bool m_wrap = true;
    bool m_cursorShown = false;
    std::vector<Row> m_rows;
};
