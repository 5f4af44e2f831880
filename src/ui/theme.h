#pragma once

#include <QColor>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QApplication;
class QPainter;

namespace kestrive {

// Design tokens: every colour, radius and size of the application lives here.
namespace T {
inline constexpr QLatin1String BG{"#0d1117"};
inline constexpr QLatin1String SURFACE{"#151a21"};
inline constexpr QLatin1String SURFACE_ALT{"#191f27"};
inline constexpr QLatin1String RAISED{"#1f262f"};
inline constexpr QLatin1String BORDER{"#262d38"};
inline constexpr QLatin1String BORDER_SOFT{"#1e242c"};
inline constexpr QLatin1String TEXT{"#e6edf3"};
inline constexpr QLatin1String TEXT_DIM{"#9aa5b1"};
inline constexpr QLatin1String TEXT_MUTED{"#6b7684"};
inline constexpr QLatin1String ACCENT{"#4c8dff"};
inline constexpr QLatin1String ACCENT_HOVER{"#5f9bff"};
inline constexpr QLatin1String ACCENT_DIM{"#2d5bb9"};
inline constexpr QLatin1String ACCENT_SOFT{"rgba(76, 141, 255, 0.14)"};
inline constexpr QLatin1String POSITIVE{"#3fd07f"};
inline constexpr QLatin1String NEGATIVE{"#ff6b6b"};
inline constexpr QLatin1String WARNING{"#e3b341"};
inline constexpr QLatin1String MARKET_OPEN{"#28a745"};
inline constexpr QLatin1String MARKET_CLOSED{"#dc3545"};
inline const QColor FLASH_UP{63, 208, 127};
inline const QColor FLASH_DOWN{255, 107, 107};
inline constexpr int RADIUS = 10;
inline constexpr int RADIUS_SM = 6;
inline constexpr int PAD = 12;
inline constexpr int GAP = 8;
inline constexpr int FONT_SIZE = 10;
inline constexpr QLatin1String MONO{"monospace"};
} // namespace T

// Preferred sans-serif families, best first.
extern const QStringList FONT_STACK;

// First family of the stack the font database knows (exact name), else the
// application's current default family.
QString preferred_font_family();
// The same choice over a given list of installed families.
QString preferred_font_family(const QStringList& installed);

// Colour from a token; also understands the CSS "rgba(r, g, b, a)" form with a
// fractional alpha, which QColor alone does not parse.
QColor qcolor(QLatin1String token);
QColor qcolor(const QString& token);

QString stylesheet();
void apply_theme(QApplication& app);

// A drop shadow that blurs its widget's outline once per size. Qt's own
// effect renders the widget and blurs it again on every paint that touches
// the shadow, which includes every repaint of a table next to it; the outline
// of an opaque card changes only with its size, so the blurred shadow is kept
// and the widget itself is painted directly, as without an effect.
class CachedDropShadow : public QGraphicsDropShadowEffect {
public:
    explicit CachedDropShadow(QObject* parent = nullptr);
    // How many times the shadow was blurred.
    int blurs() const { return m_blurs; }

protected:
    void draw(QPainter* painter) override;

private:
    QImage m_shadow;
    int m_blurs = 0;
};

QWidget* shadow(QWidget* widget, qreal blur = 28, qreal offset = 6, int opacity = 110);
QFrame* separator(bool vertical = false);

// Names of the painted glyphs; anything else draws "logs".
QStringList icon_names();
// Draws one glyph into a painter sized s x s (used by make_icon at 4x).
void draw_glyph(QPainter& painter, const QString& name, const QColor& colour, qreal s);
QIcon make_icon(const QString& name, const QColor& colour = qcolor(T::TEXT_DIM), int size = 20);

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 22, const QColor& colour = qcolor(T::ACCENT), QWidget* parent = nullptr);

    void start();
    void stop();

    bool is_running() const { return m_timer.isActive(); }
    int angle() const { return m_angle; }
    int edge() const { return m_size; }
    const QTimer& timer() const { return m_timer; }
    qreal stroke_width() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    int m_size;
    QColor m_colour;
    int m_angle = 0;
    QTimer m_timer;
};

class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(int size = 12, const QColor& colour = qcolor(T::MARKET_CLOSED), QWidget* parent = nullptr);

    void set_colour(const QColor& colour);
    QColor colour() const { return m_colour; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
    QColor m_colour;
};

} // namespace kestrive
