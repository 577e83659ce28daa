import numpy as np
import pytest

import _quorvel as q

SIGNATURE = (
    "(host=..., port=8780, auth_token=None, max_agents=50, total_capital=100000.0, max_capital_per_agent_pct=0.15, "
    "max_drawdown_pct=0.20, population_size=100, generations_per_cycle=10, island_count=5, migration_interval=50, "
    "migration_fraction=0.05, gp_max_depth=8, gp_tournament_size=5, gp_crossover_rate=0.7, gp_mutation_rate=0.2, "
    "pheromone_tick_interval=1.0, initial_mode=..., graduation_cooldown_days=7, imprint_enabled=True, "
    "imprint_min_actions=100, imprint_train_interval_hours=24.0, fitness_gamma=1.5, diversity_tax_threshold=0.7, "
    "age_cull_days=30, min_sharpe_paper=1.0, min_sharpe_shadow=1.2, criticality_check_interval=60.0, "
    "avalanche_reserve_pct=0.15, avalanche_deploy_threshold=0.30, pbt_interval_hours=24.0, pbt_exploit_fraction=0.2, "
    "pbt_explore_magnitude=0.2, dream_enabled=True, dream_generations=10000, consensus_prediction_market_enabled=True, "
    "impact_gate_margin=0.5, internal_crossing_enabled=True, metamorphic_enabled=True, metamorphic_size_jitter=0.15, "
    "metamorphic_aggression_alpha=2.0, metamorphic_aggression_beta=5.0, db_path=...)")

DEFAULTS = {"host": "0.0.0.0", "port": 8780, "auth_token": None, "max_agents": 50, "total_capital": 100000.0,
            "max_capital_per_agent_pct": 0.15, "max_drawdown_pct": 0.2, "population_size": 100,
            "generations_per_cycle": 10, "island_count": 5, "migration_interval": 50, "migration_fraction": 0.05,
            "gp_max_depth": 8, "gp_tournament_size": 5, "gp_crossover_rate": 0.7, "gp_mutation_rate": 0.2,
            "pheromone_tick_interval": 1.0, "initial_mode": q.AutonomyMode.Observe, "graduation_cooldown_days": 7,
            "imprint_enabled": True, "imprint_min_actions": 100, "imprint_train_interval_hours": 24.0,
            "fitness_gamma": 1.5, "diversity_tax_threshold": 0.7, "age_cull_days": 30, "min_sharpe_paper": 1.0,
            "min_sharpe_shadow": 1.2, "criticality_check_interval": 60.0, "avalanche_reserve_pct": 0.15,
            "avalanche_deploy_threshold": 0.3, "pbt_interval_hours": 24.0, "pbt_exploit_fraction": 0.2,
            "pbt_explore_magnitude": 0.2, "dream_enabled": True, "dream_generations": 10000,
            "consensus_prediction_market_enabled": True, "impact_gate_margin": 0.5,
            "internal_crossing_enabled": True, "metamorphic_enabled": True, "metamorphic_size_jitter": 0.15,
            "metamorphic_aggression_alpha": 2.0, "metamorphic_aggression_beta": 5.0, "db_path": "hive.db"}

OOR = "out of range integral type conversion attempted"


def test_defaults_order_and_signature():
    assert q.HiveConfig.__text_signature__ == SIGNATURE
    props = [k for k, v in vars(q.HiveConfig).items() if type(v).__name__ == "getset_descriptor"]
    assert props == list(DEFAULTS)
    c = q.HiveConfig()
    assert {k: getattr(c, k) for k in DEFAULTS} == DEFAULTS
    assert c.initial_mode is not c.initial_mode


def test_positional_and_keyword_binding():
    c = q.HiveConfig("127.0.0.1", 9000)
    assert (c.host, c.port, c.db_path, c.max_agents) == ("127.0.0.1", 9000, "hive.db", 50)
    c = q.HiveConfig(*[DEFAULTS[k] for k in DEFAULTS])
    assert c.db_path == "hive.db"
    with pytest.raises(TypeError, match=r"^HiveConfig.__new__\(\) takes from 0 to 43 positional arguments but 44 "
                                        r"were given$"):
        q.HiveConfig(*[DEFAULTS[k] for k in DEFAULTS], 1)
    with pytest.raises(TypeError, match=r"^HiveConfig.__new__\(\) got an unexpected keyword argument 'hosts'$"):
        q.HiveConfig(hosts="x")
    with pytest.raises(TypeError, match=r"^HiveConfig.__new__\(\) got multiple values for argument 'host'$"):
        q.HiveConfig("a", host="b")


@pytest.mark.parametrize("field,value,read", [
    ("port", 0, 0), ("port", 65535, 65535), ("port", True, 1),
    ("graduation_cooldown_days", 4294967295, 4294967295), ("age_cull_days", 0, 0),
    ("max_agents", True, 1), ("max_agents", 2**64 - 1, 2**64 - 1), ("total_capital", 5, 5.0),
    ("imprint_enabled", False, False), ("imprint_enabled", np.bool_(False), False),
    ("auth_token", "s3cr3t", "s3cr3t"), ("auth_token", None, None), ("host", "", ""),
    ("initial_mode", q.AutonomyMode.Skynet, q.AutonomyMode.Skynet), ("min_sharpe_paper", -1e308, -1e308),
])
def test_accepted_values(field, value, read):
    c = q.HiveConfig(**{field: value})
    assert getattr(c, field) == read and type(getattr(c, field)) is type(read)
    c2 = q.HiveConfig()
    setattr(c2, field, value)
    assert getattr(c2, field) == read


@pytest.mark.parametrize("field,value,exc,msg", [
    ("port", 65536, OverflowError, f"^{OOR}$"),
    ("port", -1, OverflowError, f"^{OOR}$"),
    ("port", 8780.0, TypeError, "^argument 'port': "),
    ("graduation_cooldown_days", 4294967296, OverflowError, f"^{OOR}$"),
    ("age_cull_days", -1, OverflowError, None),
    ("max_agents", -1, OverflowError, None),
    ("max_agents", 2**64, OverflowError, None),
    ("max_agents", 2.5, TypeError, "^argument 'max_agents': "),
    ("total_capital", "5", TypeError, "^argument 'total_capital': "),
    ("imprint_enabled", 1, TypeError, "^argument 'imprint_enabled': "),
    ("imprint_enabled", None, TypeError, "^argument 'imprint_enabled': "),
    ("host", None, TypeError, "^argument 'host': "),
    ("db_path", None, TypeError, "^argument 'db_path': "),
    ("auth_token", 123, TypeError, "^argument 'auth_token': "),
    ("initial_mode", "observe", TypeError, "^argument 'initial_mode': "),
    ("initial_mode", 0, TypeError, "^argument 'initial_mode': "),
])
def test_refused_values_keep_the_old_one(field, value, exc, msg):
    with pytest.raises(exc, match=msg):
        q.HiveConfig(**{field: value})
    c = q.HiveConfig()
    with pytest.raises(exc, match=msg):
        setattr(c, field, value)
    assert getattr(c, field) == DEFAULTS[field]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(c, field)
    assert getattr(c, field) == DEFAULTS[field]


def test_auth_token_never_shown():
    token = "tok-very-secret-123"
    c = q.HiveConfig(auth_token=token)
    assert token not in repr(c) and token not in str(c)
    for bad in (1.5, b"x"):
        with pytest.raises(TypeError) as err:
            q.HiveConfig(auth_token=token, port=bad)
        assert token not in str(err.value)
    c.auth_token = None
    assert c.auth_token is None
    # A token read from the environment with bytes that are not UTF-8.
    for set_token in (lambda t: q.HiveConfig(auth_token=t), lambda t: setattr(c, "auth_token", t)):
        with pytest.raises(UnicodeError, match="^argument 'auth_token': the text cannot be encoded") as err:
            set_token(token + "\udcff")
        assert token not in repr(err.value) + repr(err.value.args) and err.value.__context__ is None
    assert c.auth_token is None
