// The seven feed kinds, each a queue of the feed writer and a field of its
// form, in the writer's order; the feeder writes its records under them.
// An X-macro list: X(name) for each kind, its name also its text.
#pragma once

#define ZELMO_FEED_KINDS(X)                                                               \
    X(risk_feeds) X(account_feeds) X(position_feeds) X(plot_feeds) X(log_feeds)           \
    X(trade_feeds) X(portfolio_feeds)
