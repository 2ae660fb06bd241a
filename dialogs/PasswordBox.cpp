/*
 * Edits a UTF-8 byte buffer and paints only masks for it. The cursor, the selection's anchor and
 * the row limits are byte offsets into that buffer; nextBoundary and previousBoundary step through
 * it and keep characters and CR LF pairs whole. Typing, pasting and input methods end in insert(),
 * deleting in removeRange(); both set the cursor and call changed(), which lays out the rows,
 * scrolls, repaints and emits textChanged. Painting, key and mouse handling read m_rows, so the
 * rows have to match the text before they run.
 */
#include "dialogs/PasswordBox.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

namespace {

// Bytes of the form 10xxxxxx follow the lead byte of a UTF-8 character. For é, C3 A9: C3 & C0 is
// C0, a start; A9 & C0 is 80, a continuation.
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool isBreak(char c)
{
    return c == '\r' || c == '\n';
}

// Moves the bytes of a Qt string into wiping storage and clears the bytes it passed through.
// The QString itself belongs to the event or the clipboard; it is not kept past this call.
void appendUtf8(SecureString& out, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    out.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    bytes.fill('\0');
}

} // namespace

PasswordBox::PasswordBox(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // What is typed here must not be offered to input methods' learning or completion.
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // From here on there is at least one row, even for an empty text; keyPressEvent and rowOf rely
    // on that.
    layoutRows();
}

PasswordBox::~PasswordBox() = default; // the text's storage wipes itself

void PasswordBox::setText(std::string_view text)
{
    // The buffer is emptied first, so the view passed in must not point into it.
    m_text.clear();
    m_text.append(text);
    m_cursor = m_anchor = m_text.size();
    changed();
}

void PasswordBox::takeText(SecureString& text)
{
    setText(text.view());
    text.clear();
}

void PasswordBox::clear()
{
    setText({});
}

void PasswordBox::overwriteWithX()
{
    m_text.overwrite('X');
    m_cursor = m_anchor = m_text.size();
    changed();
}

void PasswordBox::lines(TStringList& out) const
{
    out.SetText(m_text.view());
}

int PasswordBox::lineCount() const
{
    TStringList l;
    lines(l);
    return l.Count();
}

void PasswordBox::setPasswordChar(QChar mask)
{
    m_mask = mask;
    viewport()->update();
}

void PasswordBox::setReadOnly(bool readOnly)
{
    // Blocks typing, pasting and deleting; setText, clear and overwriteWithX still change the
    // text.
    m_readOnly = readOnly;
    viewport()->setCursor(readOnly ? Qt::ArrowCursor : Qt::IBeamCursor);
    viewport()->update();
}

void PasswordBox::setWordWrap(bool wrap)
{
    if (m_wrap == wrap)
        return;
    m_wrap = wrap;
    layoutRows();
    viewport()->update();
}

void PasswordBox::selectAll()
{
    m_anchor = 0;
    m_cursor = m_text.size();
    viewport()->update();
}

void PasswordBox::paste()
{
    if (m_readOnly)
        return;
    SecureString pasted;
    appendUtf8(pasted, QApplication::clipboard()->text());
    insert(pasted.view());
}

// Gives the offset behind the character or line break that starts at the given one, or the text's
// size at the end. In é, C3 A9, 0 leads to 2.
std::size_t PasswordBox::nextBoundary(std::size_t at) const
{
    if (at >= m_text.size())
        return m_text.size();
    if (m_text[at] == '\r' && at + 1 < m_text.size() && m_text[at + 1] == '\n')
        return at + 2; // a CR LF is one line break
    ++at;
    while (at < m_text.size() && isContinuation(m_text[at]))
        ++at;
    return at;
}

// The mirror of nextBoundary: in "a", CR, LF, "b", 3 leads back to 1, over both bytes of the
// break.
std::size_t PasswordBox::previousBoundary(std::size_t at) const
{
    if (at == 0)
        return 0;
    if (at >= 2 && m_text[at - 1] == '\n' && m_text[at - 2] == '\r')
        return at - 2;
    --at;
    while (at > 0 && isContinuation(m_text[at]))
        --at;
    return at;
}

void PasswordBox::insert(std::string_view bytes)
{
    if (m_readOnly || bytes.empty())
        return;
    // New text replaces the selection. The cursor moves to where the selection began, and
    // textChanged is then emitted twice, for the removal and for the insertion.
    removeSelection();
    m_text.insert(m_cursor, bytes);
    m_cursor += bytes.size();
    m_anchor = m_cursor;
    changed();
}

void PasswordBox::removeRange(std::size_t from, std::size_t to)
{
    // Backspace at the start and Delete at the end arrive here with an empty range: nothing
    // changes and no signal goes out.
    if (to <= from)
        return;
    m_text.erase(from, to - from);
    m_cursor = m_anchor = from;
    changed();
}

bool PasswordBox::removeSelection()
{
    if (m_anchor == m_cursor)
        return false;
    removeRange(std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor));
    return true;
}

// The offset must lie on a character boundary; only the upper limit is checked. The anchor follows
// the cursor unless the selection is being extended.
void PasswordBox::moveTo(std::size_t at, bool extendSelection)
{
    m_cursor = std::min(at, m_text.size());
    if (!extendSelection)
        m_anchor = m_cursor;
    ensureCursorVisible();
    viewport()->update();
}

int PasswordBox::charWidth() const
{
    // At least 1, since visibleColumns and mousePressEvent divide by it.
    return std::max(1, fontMetrics().horizontalAdvance(m_mask));
}

int PasswordBox::visibleColumns() const
{
    // The 4 pixels are a margin of 2 on either side, matching the offset in paintEvent. 204 pixels
    // at 8 per character give 25 columns.
    return std::max(1, (viewport()->width() - 4) / charWidth());
}

// Splits the text into lines and, when wrapping, each line into rows of at most visibleColumns()
// characters. With 3 columns, "abcde", CR LF, "f" gives the byte ranges 0-3, 3-5 and 7-8, and the
// second does not start a line. A text ending in a break gets a last empty row for the cursor.
void PasswordBox::layoutRows()
{
    m_rows.clear();
    const int columns = m_wrap ? visibleColumns() : std::numeric_limits<int>::max();
    std::size_t i = 0;
    const std::size_t n = m_text.size();
    for (;;) {
        // One line: up to its break.
        std::size_t lineEnd = i;
        while (lineEnd < n && !isBreak(m_text[lineEnd]))
            ++lineEnd;
        std::size_t rowBegin = i;
        int chars = 0;
        bool lineStart = true;
        for (std::size_t p = i; p < lineEnd; p = nextBoundary(p)) {
            // Tested before the character is counted, so a line of exactly the full width makes no
            // empty row after it.
            if (chars == columns) {
                m_rows.push_back({rowBegin, p, chars, lineStart});
                rowBegin = p;
                chars = 0;
                lineStart = false;
            }
            ++chars;
        }
        m_rows.push_back({rowBegin, lineEnd, chars, lineStart});
        if (lineEnd >= n)
            break;
        i = nextBoundary(lineEnd);
    }
    int widest = 0;
    for (const Row& r : m_rows)
        widest = std::max(widest, r.chars);
    const int lineHeight = fontMetrics().height();
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(lineHeight);
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(m_rows.size()) * lineHeight - viewport()->height()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(charWidth());
    // One column more than the widest row leaves room for the cursor behind its last mask. 40
    // characters of 8 pixels in a width of 237 give 41 * 8 + 4 - 237 = 95.
    horizontalScrollBar()->setRange(0, m_wrap ? 0 : std::max(0, (widest + 1) * charWidth() + 4 - viewport()->width()));
}

int PasswordBox::rowOf(std::size_t at) const
{
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        const Row& row = m_rows[r];
        // Where a line wraps, the end of one row and the begin of the next are the same offset,
        // which belongs to the next row. The end of a line belongs to its last row. In the example
        // at layoutRows, 3 and 5 are both in row 1, counted from 0.
        const bool last = r + 1 == m_rows.size() || m_rows[r + 1].begin > row.end || m_rows[r + 1].lineStart;
        if (at >= row.begin && (at < row.end || (at == row.end && last)))
            return static_cast<int>(r);
    }
    return static_cast<int>(m_rows.size()) - 1;
}

int PasswordBox::columnOf(std::size_t at, int row) const
{
    int column = 0;
    for (std::size_t p = m_rows[static_cast<std::size_t>(row)].begin; p < at; p = nextBoundary(p))
        ++column;
    return column;
}

std::size_t PasswordBox::positionAt(int row, int column) const
{
    // A row out of range becomes the nearest one, as for a click below the text; a column past the
    // row's end gives that end.
    row = std::clamp(row, 0, static_cast<int>(m_rows.size()) - 1);
    const Row& r = m_rows[static_cast<std::size_t>(row)];
    std::size_t p = r.begin;
    for (int c = 0; c < column && p < r.end; ++c)
        p = nextBoundary(p);
    return p;
}

void PasswordBox::ensureCursorVisible()
{
    const int lineHeight = fontMetrics().height();
    const int row = rowOf(m_cursor);
    const int top = row * lineHeight;
    QScrollBar* v = verticalScrollBar();
    // Scrolls just as far as needed. Row 4 of 16 pixels in a height of 53 ends at 80, so the value
    // becomes 27.
    if (top < v->value())
        v->setValue(top);
    else if (top + lineHeight > v->value() + viewport()->height())
        v->setValue(top + lineHeight - viewport()->height());
    if (!m_wrap) {
        const int x = columnOf(m_cursor, row) * charWidth();
        QScrollBar* h = horizontalScrollBar();
        if (x < h->value())
            h->setValue(x);
        else if (x + charWidth() > h->value() + viewport()->width())
            h->setValue(x + charWidth() - viewport()->width() + 4);
    }
}

void PasswordBox::changed()
{
    // The order matters: scrolling reads the new rows, and the slots of textChanged find
    // everything up to date. The cursor must already be valid for the new text.
    layoutRows();
    ensureCursorVisible();
    viewport()->update();
    emit textChanged();
}

void PasswordBox::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int lineHeight = fontMetrics().height();
    const int cw = charWidth();
    const int dx = 2 - horizontalScrollBar()->value();
    const int dy = -verticalScrollBar()->value();
    const std::size_t selFrom = std::min(m_anchor, m_cursor), selTo = std::max(m_anchor, m_cursor);
    const QPalette& pal = palette();
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        const int y = dy + static_cast<int>(r) * lineHeight;
        if (y + lineHeight < 0 || y > viewport()->height())
            continue;
        const Row& row = m_rows[r];
        if (selFrom != selTo) {
            // Clamping cuts the selection to this row; a row outside it gets a equal to b and no
            // highlight.
            const int a = columnOf(std::clamp(selFrom, row.begin, row.end), static_cast<int>(r));
            const int b = columnOf(std::clamp(selTo, row.begin, row.end), static_cast<int>(r));
            if (b > a)
                painter.fillRect(dx + a * cw, y, (b - a) * cw, lineHeight, pal.brush(QPalette::Highlight));
        }
        painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        // Masks only: the characters themselves are never drawn, nor put into a QString. One
        // mask per column of the grid the cursor and the selection use: drawn as one string,
        // fractional advances would drift from it.
        for (int c = 0; c < row.chars; ++c)
            painter.drawText(dx + c * cw, y + fontMetrics().ascent(), QString(m_mask));
    }
    // The cursor is drawn only with the focus, hence the repaint in both focus handlers.
    if (hasFocus() && !m_readOnly) {
        const int row = rowOf(m_cursor);
        const int x = dx + columnOf(m_cursor, row) * cw;
        const int y = dy + row * lineHeight;
        painter.fillRect(x, y, 1, lineHeight, pal.color(QPalette::Text));
    }
}

void PasswordBox::keyPressEvent(QKeyEvent* event)
{
    const bool shift = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    // A password box gives nothing to the clipboard.
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut))
        return;
    const int row = rowOf(m_cursor);
    switch (event->key()) {
    case Qt::Key_Left:
        // Without Shift a selection collapses to its near end: anchor 2 and cursor 5 go to 2 here
        // and to 5 with Right.
        moveTo(!shift && m_anchor != m_cursor ? std::min(m_anchor, m_cursor) : previousBoundary(m_cursor), shift);
        return;
    case Qt::Key_Right:
        moveTo(!shift && m_anchor != m_cursor ? std::max(m_anchor, m_cursor) : nextBoundary(m_cursor), shift);
        return;
    case Qt::Key_Up:
        if (row > 0)
            moveTo(positionAt(row - 1, columnOf(m_cursor, row)), shift);
        return;
    case Qt::Key_Down:
        if (row + 1 < static_cast<int>(m_rows.size()))
            moveTo(positionAt(row + 1, columnOf(m_cursor, row)), shift);
        return;
    case Qt::Key_Home:
        moveTo(control ? 0 : m_rows[static_cast<std::size_t>(row)].begin, shift);
        return;
    case Qt::Key_End:
        moveTo(control ? m_text.size() : m_rows[static_cast<std::size_t>(row)].end, shift);
        return;
    case Qt::Key_Backspace:
        if (!m_readOnly && !removeSelection())
            removeRange(previousBoundary(m_cursor), m_cursor);
        return;
    case Qt::Key_Delete:
        if (!m_readOnly && !removeSelection())
            removeRange(m_cursor, nextBoundary(m_cursor));
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A new line, not the dialog's default button.
        insert("\r\n");
        return;
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // An ignored event goes on to the parent widget, so the dialog can act on Esc.
        event->ignore();
        return;
    default:
        break;
    }
    // The event's text cannot be wiped; it is a copy Qt made and lets go with the event.
    const QString typed = event->text();
    if (!typed.isEmpty() && !control && typed.at(0).isPrint()) {
        SecureString bytes;
        appendUtf8(bytes, typed);
        insert(bytes.view());
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void PasswordBox::inputMethodEvent(QInputMethodEvent* event)
{
    // Only finished text is inserted; a composition in progress is not shown.
    if (!event->commitString().isEmpty()) {
        SecureString bytes;
        appendUtf8(bytes, event->commitString());
        insert(bytes.view());
    }
    event->accept();
}

QVariant PasswordBox::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // Nothing of the text is given to an input method: no surrounding text, no selection.
    if (query == Qt::ImHints)
        return static_cast<int>(inputMethodHints());
    if (query == Qt::ImEnabled)
        return true;
    return QVariant();
}

void PasswordBox::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    const int lineHeight = fontMetrics().height();
    // The scroll values turn the viewport position into one in the whole text. Half a character is
    // added to the column to choose the nearer gap: at 8 pixels, unscrolled, x = 13 gives (13 - 2
    // + 4) / 8 = 1 and x = 15 gives 2.
    const int row = (static_cast<int>(event->position().y()) + verticalScrollBar()->value()) / lineHeight;
    const int column = (static_cast<int>(event->position().x()) - 2 + horizontalScrollBar()->value() + charWidth() / 2) /
                       charWidth();
    moveTo(positionAt(row, std::max(0, column)), (event->modifiers() & Qt::ShiftModifier) != 0);
}

void PasswordBox::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Wrapping and scroll ranges depend on the viewport's size. The text is unchanged, so
    // textChanged is not emitted.
    layoutRows();
}

void PasswordBox::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void PasswordBox::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

QSize PasswordBox::sizeHint() const
{
    return {237, 53};
}
