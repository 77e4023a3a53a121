// The server-side scripts of CMsgQueueRedis's default mode (every object a
// consumer): the queue is a stream with one consumer group, so that each
// record has an id of its own, each delivery is counted on the entry, and a
// blocked reader is served one new entry.
//
// Keys of the queue named N, all with N as their hash tag:
//   qoMsgQueue:{N}:entries   the stream; each entry one field "r", the
//                            record's 256 raw bytes; its group "qo"
//   qoMsgQueue:{N}           the list that mode=pop uses and earlier versions
//                            wrote: a default-mode Get moves what it holds
//                            into the stream (checked, oldest first)
//   qoMsgQueue:{N}:dead      the dead-letter list
//   qoMsgQueue:{N}:alive:C   consumer C's lease (expires lease ms after its
//                            last call)
//   qoMsgQueue:{N}:calls:C   the number of the latest call of each of C's
//                            slots, so that a command that arrives late is
//                            refused; it outlives C's records
//   qoMsgQueue:{N}:sweep     set while no lease can have run out
// Group consumers are "C:S", slot S of consumer C; "-back" holds what
// consumers gone gave back, handed out before new entries; "-pop" reads for
// the objects with mode=pop, which acknowledge nothing (NOACK in the
// script; what their blocking reads took, the next scripts delete).
#ifndef QO_MSGQUEUE_REDIS_QUEUE_SCRIPTS_H_
#define QO_MSGQUEUE_REDIS_QUEUE_SCRIPTS_H_

namespace qo {
namespace redis {

// The record's type byte is its 255th (Lua counts from 1); 0x65 inline.
#define QO_QUEUE_LUA_COMMON                                                    \
  "local G = 'qo'\n"                                                           \
  "local function queueOf(s) return string.sub(s, 1, #s - #':entries') end\n" \
  "local BACK = '-back'\n"                                                     \
  "local POP = '-pop'\n"                                                       \
  /* The group, made when missing (reading from the first entry): a    */   \
  /* stream another writer made has none. */                                  \
  "local function ensureGroup(s)\n"                                            \
  "  if redis.call('EXISTS', s) == 1 then\n"                                   \
  "    local groups = redis.pcall('XINFO', 'GROUPS', s)\n"                     \
  "    if type(groups) ~= 'table' or groups.err then return end\n"             \
  "    for _, g in ipairs(groups) do\n"                                        \
  "      for i = 1, #g, 2 do\n"                                                \
  "        if g[i] == 'name' and g[i + 1] == G then return end\n"              \
  "      end\n"                                                                \
  "    end\n"                                                                  \
  "  end\n"                                                                    \
  "  redis.call('XGROUP', 'CREATE', s, G, '0', 'MKSTREAM')\n"                  \
  "end\n"                                                                      \
  /* The same at less cost, where a command of the group runs anyway: */      \
  /* that command, the group made first when it was missing. */               \
  "local function firstOf(s, ...)\n"                                           \
  "  local r = redis.pcall(...)\n"                                             \
  "  if type(r) == 'table' and r.err then\n"                                   \
  "    if not string.find(r.err, 'NOGROUP', 1, true) then return r end\n"      \
  "    redis.call('XGROUP', 'CREATE', s, G, '0', 'MKSTREAM')\n"                \
  "    return redis.call(...)\n"                                               \
  "  end\n"                                                                    \
  "  return r\n"                                                               \
  "end\n"                                                                      \
  "local function pendingOf(s, who, n)\n"                                      \
  "  return redis.call('XPENDING', s, G, '-', '+', n, who)\n"                  \
  "end\n"                                                                      \
  /* What a queue holds that nobody holds: the list, the stream's entries */   \
  /* not yet delivered and what was given back. */                            \
  "local function waiting(s, list)\n"                                          \
  "  local n = redis.call('LLEN', list)\n"                                     \
  "  if redis.call('EXISTS', s) == 0 then return n end\n"                      \
  "  local p = redis.pcall('XPENDING', s, G)\n"                                \
  "  if type(p) ~= 'table' or p.err then return n + redis.call('XLEN', s) end\n" \
  "  n = n + redis.call('XLEN', s) - p[1]\n"                                   \
  "  if type(p[4]) == 'table' then\n"                                          \
  "    for _, c in ipairs(p[4]) do\n"                                          \
  "      if c[1] == BACK then n = n + tonumber(c[2]) end\n"                    \
  "    end\n"                                                                  \
  "  end\n"                                                                    \
  "  return n\n"                                                               \
  "end\n"

#define QO_QUEUE_LUA_GIVE_BACK                                                 \
  /* Every entry consumer who holds goes to BACK (a delivery counts when */    \
  /* it is handed out again); who leaves the group. */                         \
  "local function giveBack(s, who)\n"                                          \
  "  while true do\n"                                                          \
  "    local p = pendingOf(s, who, 100)\n"                                     \
  "    if #p == 0 then break end\n"                                            \
  "    for _, e in ipairs(p) do\n"                                             \
  "      redis.call('XCLAIM', s, G, BACK, 0, e[1], 'JUSTID')\n"                \
  "    end\n"                                                                  \
  "  end\n"                                                                    \
  "  redis.call('XGROUP', 'DELCONSUMER', s, G, who)\n"                         \
  "end\n"                                                                      \
  "local function consumersOf(s)\n"                                            \
  "  local out = {}\n"                                                         \
  "  for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', s, G)) do\n"          \
  "    local e = {}\n"                                                         \
  "    for i = 1, #c, 2 do e[c[i]] = c[i + 1] end\n"                           \
  "    out[#out + 1] = e\n"                                                    \
  "  end\n"                                                                    \
  "  return out\n"                                                             \
  "end\n"

// Put, GetCount and mode=pop's Get name only the stream, so that on a
// cluster a slot being migrated sends them on (ASK) like a command of one
// key; the keys beside it are found from its name.
//
// Put. KEYS: the stream. ARGV: the record, the depth limit (0: none), the
// lease in ms ("0": not kept), the consumer. Answers 1, or -1 when the
// queue is full. Flagged without allow-oom: at the server's memory limit
// the whole script is refused before it runs (unflagged, the lease's
// PEXPIRE would count as a write already made, and the XADD would then
// pass the limit).
constexpr char kPutLua[] =
    "#!lua\n" QO_QUEUE_LUA_COMMON
    "local s = KEYS[1]\n"
    "local list = queueOf(s)\n"
    "if ARGV[3] ~= '0' then redis.call('PEXPIRE', list .. ':alive:' .. ARGV[4], ARGV[3]) end\n"
    "local limit = tonumber(ARGV[2])\n"
    "if limit > 0 and waiting(s, list) >= limit then return -1 end\n"
    // The group is made by the first Get, from the first entry on.
    "redis.call('XADD', s, '*', 'r', ARGV[1])\n"
    "return 1\n";

// GetCount. KEYS: the stream. ARGV: the lease in ms ("0": not kept), the
// consumer. Answers what waits to be handed out.
constexpr char kCountLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON
    "local list = queueOf(KEYS[1])\n"
    "if ARGV[1] ~= '0' then redis.call('PEXPIRE', list .. ':alive:' .. ARGV[2], ARGV[1]) end\n"
    "return waiting(KEYS[1], list)\n";

// Get. KEYS: the stream, the list, the consumer's lease, its calls, the
// dead-letter list, the sweep's mark. ARGV: the consumer C, the slot S, the
// call's number, the lease in ms, the id to acknowledge ("" none), the
// delivery limit, how long the call numbers are kept (ms), how many slots
// this object of C has, then pairs of an idle slot of C whose Gets failed
// and the id that slot holds ("" none).
// Answers {1, id, record} handed out; {2, bytes, type, fields} for a value
// that was no record, moved to the dead-letter list; {0, ms} when there was
// nothing, ms until a lease can run out (-1: nobody holds anything).
constexpr char kTakeLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON QO_QUEUE_LUA_GIVE_BACK
    "local s, list, alive, calls, dead, sweep = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6]\n"
    "local me, slot, call = ARGV[1], ARGV[2], tonumber(ARGV[3])\n"
    "local lease, limit = tonumber(ARGV[4]), tonumber(ARGV[6])\n"
    "local last = redis.call('HGET', calls, slot)\n"
    "if last and tonumber(last) >= call then\n"
    "  return redis.error_reply('STALE a later call of this consumer ran first')\n"
    "end\n"
    "redis.call('HSET', calls, slot, ARGV[3])\n"
    "redis.call('PEXPIRE', calls, ARGV[7])\n"
    "redis.call('SET', alive, '1', 'PX', lease)\n"
    // The sweep's mark never outlasts this lease; missing, the sweep is due.
    "local mark = redis.call('PTTL', sweep)\n"
    "if mark > lease then redis.call('PEXPIRE', sweep, lease) end\n"
    "local name = me .. ':' .. slot\n"
    "local own = firstOf(s, 'XPENDING', s, G, '-', '+', 3, name)\n"
    "if own.err then return own end\n"
    "if ARGV[5] ~= '' then\n"
    "  redis.call('XACK', s, G, ARGV[5])\n"
    "  redis.call('XDEL', s, ARGV[5])\n"
    "end\n"
    "local prefix = queueOf(s)\n"
    // A value that is no record: moved to the dead-letter list, unread.
    "local function check(f)\n"
    "  if #f == 2 and #f[2] == 256 and string.byte(f[2], 255) == 0x65 then return nil end\n"
    "  local bytes, t = -1, -1\n"
    "  if #f == 2 then\n"
    "    bytes = #f[2]\n"
    "    if bytes == 256 then t = string.byte(f[2], 255) end\n"
    "  end\n"
    "  return {2, bytes, t, math.floor(#f / 2)}\n"
    "end\n"
    "local function bury(id, f)\n"
    "  if f then\n"
    "    for i = 2, #f, 2 do redis.call('RPUSH', dead, f[i]) end\n"
    "  end\n"
    "  redis.call('XACK', s, G, id)\n"
    "  redis.call('XDEL', s, id)\n"
    "end\n"
    "local function fieldsOf(id)\n"
    "  local e = redis.call('XRANGE', s, id, id)\n"
    "  if #e == 0 then return nil end\n"
    "  return e[1][2]\n"
    "end\n"
    // Hands out entry id (delivered times so far) to this slot, or buries
    // it: delivered limit times already, or no record. nil: look further.
    // An entry that sits with a slot of this consumer (again) never reached
    // a host: a call that took it there failed, or its thread was
    // cancelled, before the answer was read. Handing it out again is the
    // same delivery, so its count stays (RETRYCOUNT) and the limit is not
    // asked; otherwise a record whose answers a host's cancelled threads
    // kept missing would go to the dead-letter list unseen.
    "local function give(id, times, again)\n"
    "  if not again and times >= limit then\n"
    "    bury(id, fieldsOf(id))\n"
    "    return nil\n"
    "  end\n"
    "  local c\n"
    "  if again then\n"
    "    c = redis.call('XCLAIM', s, G, name, 0, id, 'RETRYCOUNT', times)\n"
    "  else\n"
    "    c = redis.call('XCLAIM', s, G, name, 0, id)\n"
    "  end\n"
    "  if #c == 0 or type(c[1]) ~= 'table' then\n"
    "    redis.call('XACK', s, G, id)\n"
    "    return nil\n"
    "  end\n"
    "  local bad = check(c[1][2])\n"
    "  if bad then\n"
    "    bury(id, c[1][2])\n"
    "    return bad\n"
    "  end\n"
    "  return {1, id, c[1][2][2]}\n"
    "end\n"
    "local function giveFirst(who, skip, p)\n"
    "  while true do\n"
    "    local found = false\n"
    "    for _, e in ipairs(p or pendingOf(s, who, 3)) do\n"
    "      if e[1] ~= skip then\n"
    "        found = true\n"
    "        local r = give(e[1], tonumber(e[4]), who ~= BACK)\n"
    "        if r then return r end\n"
    "        break\n"
    "      end\n"
    "    end\n"
    "    if not found then return nil end\n"
    "    p = nil\n"
    "  end\n"
    "end\n"
    // Consumers gone (their lease ran out) give back what they held; the
    // mark then lasts until the soonest lease of a holder can run out. So
    // do the slots of C beyond this object's: what is there a late blocking
    // read of an earlier object of a named C took after this one's Open.
    // Such a slot whose latest call is later than this one is a slot this
    // object opened since this call was sent: what it holds, its host has.
    "if mark == -2 then\n"
    "  local soonest = 60000\n"
    "  local mine = tonumber(ARGV[8])\n"
    "  for _, c in ipairs(consumersOf(s)) do\n"
    "    local owner, n = string.match(c['name'], '^(.+):(%d+)$')\n"
    "    if owner and (owner ~= me or tonumber(n) >= mine) then\n"
    "      local t = -2\n"
    "      if owner ~= me then\n"
    "        t = redis.call('PTTL', prefix .. ':alive:' .. owner)\n"
    "      else\n"
    "        local since = redis.call('HGET', calls, n)\n"
    "        if since and tonumber(since) > call then t = 0 end\n"
    "      end\n"
    "      if t == -2 then\n"
    "        while true do\n"
    "          local p = pendingOf(s, c['name'], 100)\n"
    "          if #p == 0 then break end\n"
    "          for _, e in ipairs(p) do\n"
    "            if tonumber(e[4]) >= limit then\n"
    "              bury(e[1], fieldsOf(e[1]))\n"
    "            else\n"
    "              redis.call('XCLAIM', s, G, BACK, 0, e[1], 'JUSTID')\n"
    "            end\n"
    "          end\n"
    "        end\n"
    "        redis.call('XGROUP', 'DELCONSUMER', s, G, c['name'])\n"
    "      elseif t > 0 and tonumber(c['pending']) > 0 and t < soonest then\n"
    "        soonest = t\n"
    "      end\n"
    "    end\n"
    "  end\n"
    // What pop readers' blocking reads took (handed out already) goes as
    // in the pop script, should no pop reader come again.
    "  for _, e in ipairs(pendingOf(s, POP, 10)) do\n"
    "    redis.call('XACK', s, G, e[1])\n"
    "    redis.call('XDEL', s, e[1])\n"
    "  end\n"
    "  redis.call('SET', sweep, '1', 'PX', math.max(math.min(soonest, lease), 1))\n"
    "end\n"
    // What a failed call left in this slot, then in the idle slots whose
    // calls failed (their later calls are refused from now on), then what
    // consumers gone gave back, then the list's values, then new entries.
    "local r = nil\n"
    "if #own > 0 then r = giveFirst(name, ARGV[5], own) end\n"
    "if r then return r end\n"
    // An idle slot was idle when this call was sent: a later call of its
    // own that ran first has taken the slot up again, and what it holds
    // now its host has.
    "for i = 9, #ARGV - 1, 2 do\n"
    "  local since = redis.call('HGET', calls, ARGV[i])\n"
    "  if not since or tonumber(since) < call then\n"
    "    redis.call('HSET', calls, ARGV[i], ARGV[3])\n"
    "    r = giveFirst(me .. ':' .. ARGV[i], ARGV[i + 1])\n"
    "    if r then return r end\n"
    "  end\n"
    "end\n"
    "r = giveFirst(BACK, nil)\n"
    "if r then return r end\n"
    "for _ = 1, 1000 do\n"
    "  local v = redis.call('LPOP', list)\n"
    "  if not v then break end\n"
    "  local bad = check({'r', v})\n"
    "  if bad then\n"
    "    redis.call('RPUSH', dead, v)\n"
    "    return bad\n"
    "  end\n"
    "  redis.call('XADD', s, '*', 'r', v)\n"
    "end\n"
    "while true do\n"
    "  local got = redis.call('XREADGROUP', 'GROUP', G, name, 'COUNT', 1, 'STREAMS', s, '>')\n"
    "  if not got then break end\n"
    "  local e = got[1][2][1]\n"
    "  local bad = check(e[2])\n"
    "  if not bad then return {1, e[1], e[2][2]} end\n"
    "  bury(e[1], e[2])\n"
    "  return bad\n"
    "end\n"
    "local p = redis.call('XPENDING', s, G)\n"
    "if p[1] == 0 then return {0, -1} end\n"
    "return {0, math.max(redis.call('PTTL', sweep), 0)}\n";

// Get with mode=pop: takes one entry and keeps nothing of it. KEYS: the
// stream. ARGV: the id of an entry a blocking read handed out, to delete
// ("" none). Answers as the take script, {0, -1} when there was nothing.
// A blocking read (outside any script) takes its entry into the pending
// list of POP, so that an entry whose answer was lost with the connection
// is neither counted as waiting nor kept for ever: each script deletes a
// few of POP's entries. They were handed out already (in pop mode an
// answer lost is a record lost), so deleting one whose reader is still
// reading its answer changes nothing for that reader.
constexpr char kPopLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON
    "local s = KEYS[1]\n"
    "local list = queueOf(s)\n"
    "local dead = list .. ':dead'\n"
    "local back = firstOf(s, 'XPENDING', s, G, '-', '+', 1, BACK)\n"
    "if back.err then return back end\n"
    "if ARGV[1] ~= '' then\n"
    "  redis.call('XACK', s, G, ARGV[1])\n"
    "  redis.call('XDEL', s, ARGV[1])\n"
    "end\n"
    "for _, e in ipairs(pendingOf(s, POP, 10)) do\n"
    "  redis.call('XACK', s, G, e[1])\n"
    "  redis.call('XDEL', s, e[1])\n"
    "end\n"
    "local function check(f)\n"
    "  if #f == 2 and #f[2] == 256 and string.byte(f[2], 255) == 0x65 then return nil end\n"
    "  for i = 2, #f, 2 do redis.call('RPUSH', dead, f[i]) end\n"
    "  local bytes, t = -1, -1\n"
    "  if #f == 2 then\n"
    "    bytes = #f[2]\n"
    "    if bytes == 256 then t = string.byte(f[2], 255) end\n"
    "  end\n"
    "  return {2, bytes, t, math.floor(#f / 2)}\n"
    "end\n"
    "local function hand(id, f)\n"
    "  redis.call('XDEL', s, id)\n"
    "  local bad = check(f)\n"
    "  if bad then return bad end\n"
    "  return {1, id, f[2]}\n"
    "end\n"
    "local v = redis.call('LPOP', list)\n"
    "if v then\n"
    "  local bad = check({'r', v})\n"
    "  if bad then return bad end\n"
    "  return {1, '0-0', v}\n"
    "end\n"
    "while true do\n"
    "  local p = back or pendingOf(s, BACK, 1)\n"
    "  back = nil\n"
    "  if #p == 0 then break end\n"
    "  local id = p[1][1]\n"
    "  redis.call('XACK', s, G, id)\n"
    "  local e = redis.call('XRANGE', s, id, id)\n"
    "  if #e == 1 then return hand(id, e[1][2]) end\n"
    "end\n"
    "local got = redis.call('XREADGROUP', 'GROUP', G, POP, 'COUNT', 1, 'NOACK', 'STREAMS', s, '>')\n"
    "if got then\n"
    "  local e = got[1][2][1]\n"
    "  return hand(e[1], e[2])\n"
    "end\n"
    "return {0, -1}\n";

// Close. KEYS: the stream, the consumer's lease. ARGV: the consumer, then
// the ids its slots handed out. Those are acknowledged; what its slots
// hold besides is given back; the lease ends.
constexpr char kCloseLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON QO_QUEUE_LUA_GIVE_BACK
    "local s = KEYS[1]\n"
    "redis.call('DEL', KEYS[2])\n"
    "if redis.call('EXISTS', s) == 0 then return 0 end\n"
    "ensureGroup(s)\n"
    "for i = 2, #ARGV do\n"
    "  redis.call('XACK', s, G, ARGV[i])\n"
    "  redis.call('XDEL', s, ARGV[i])\n"
    "end\n"
    "for _, c in ipairs(consumersOf(s)) do\n"
    "  if string.match(c['name'], '^(.+):%d+$') == ARGV[1] then giveBack(s, c['name']) end\n"
    "end\n"
    "return 0\n";

// Open of a named consumer. KEYS: the stream. ARGV: the consumer.
// Everything its earlier objects' slots hold is given back.
constexpr char kTakeOverLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON QO_QUEUE_LUA_GIVE_BACK
    "local s = KEYS[1]\n"
    "if redis.call('EXISTS', s) == 0 then return 0 end\n"
    "ensureGroup(s)\n"
    "for _, c in ipairs(consumersOf(s)) do\n"
    "  if string.match(c['name'], '^(.+):%d+$') == ARGV[1] then giveBack(s, c['name']) end\n"
    "end\n"
    "return 0\n";

// Clear. KEYS: the stream, the list. ARGV: the consumer, then its idle
// slots. Drops the list, the entries not yet delivered, what was given
// back, and what the idle slots hold (acknowledged or left by failed Gets).
constexpr char kClearLua[] =
    "#!lua flags=allow-oom\n" QO_QUEUE_LUA_COMMON
    "local s = KEYS[1]\n"
    "redis.call('DEL', KEYS[2])\n"
    "if redis.call('EXISTS', s) == 0 then return 0 end\n"
    "ensureGroup(s)\n"
    "local function drop(who)\n"
    "  while true do\n"
    "    local p = pendingOf(s, who, 500)\n"
    "    if #p == 0 then return end\n"
    "    for _, e in ipairs(p) do\n"
    "      redis.call('XACK', s, G, e[1])\n"
    "      redis.call('XDEL', s, e[1])\n"
    "    end\n"
    "  end\n"
    "end\n"
    "drop(BACK)\n"
    "drop(POP)\n"
    "for i = 2, #ARGV do drop(ARGV[1] .. ':' .. ARGV[i]) end\n"
    "local from = '-'\n"
    "for _, g in ipairs(redis.call('XINFO', 'GROUPS', s)) do\n"
    "  local e = {}\n"
    "  for i = 1, #g, 2 do e[g[i]] = g[i + 1] end\n"
    "  if e['name'] == G then from = '(' .. e['last-delivered-id'] end\n"
    "end\n"
    "while true do\n"
    "  local batch = redis.call('XRANGE', s, from, '+', 'COUNT', 500)\n"
    "  if #batch == 0 then break end\n"
    "  for _, e in ipairs(batch) do redis.call('XDEL', s, e[1]) end\n"
    "end\n"
    "return 0\n";

#undef QO_QUEUE_LUA_COMMON
#undef QO_QUEUE_LUA_GIVE_BACK

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_QUEUE_SCRIPTS_H_
