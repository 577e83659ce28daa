// Declares the trading records as Python classes, so that any *_py.cpp that
// takes or returns them converts them as instances of their classes.
#pragma once

#include "core/market.hpp"
#include "core/orderbook.hpp"
#include "core/types.hpp"
#include "python/classes.hpp"

QUORVEL_PY_CLASS(quorvel::Market);
QUORVEL_PY_CLASS(quorvel::Quote);
QUORVEL_PY_CLASS(quorvel::RiskConfig);
QUORVEL_PY_CLASS(quorvel::OrderRequest);
QUORVEL_PY_CLASS(quorvel::Order);
QUORVEL_PY_CLASS(quorvel::Position);
QUORVEL_PY_CLASS(quorvel::Fill);
QUORVEL_PY_CLASS(quorvel::EngineStatus);
QUORVEL_PY_CLASS(quorvel::ContingentOrder);
QUORVEL_PY_CLASS(quorvel::FeedSnapshot);
QUORVEL_PY_CLASS(quorvel::FeedMetrics);
QUORVEL_PY_CLASS(quorvel::OrderbookSnapshot);
QUORVEL_PY_CLASS(quorvel::Outcome);
QUORVEL_PY_CLASS(quorvel::Event);
