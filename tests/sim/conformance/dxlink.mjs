// The vendor's DXLink client connects with a token from /api-quote-tokens,
// subscribes Quote and Trade for a few symbols and Summary for an option, and
// must receive their events (the option's with its open interest).
import { DXLinkWebSocketClient } from '@dxfeed/dxlink-websocket-client'
import { DXLinkFeed, FeedContract, FeedDataFormat } from '@dxfeed/dxlink-feed'
import WebSocket from 'ws'
import { accessToken, getJson, fail, deadline } from './common.mjs'

globalThis.WebSocket ??= WebSocket // Node 20 has no global WebSocket

const token = await accessToken()
const qt = (await getJson('/api-quote-tokens', token)).data
const chain = (await getJson('/option-chains/SPY/nested', token)).data.items[0]
const strikes = chain.expirations[0].strikes
const option = strikes[Math.floor(strikes.length / 2)]['call-streamer-symbol']

const equities = ['SPY', 'AAPL', 'MSFT']
const wanted = new Set([
  ...equities.map((s) => 'Quote ' + s),
  ...equities.map((s) => 'Trade ' + s),
  'Quote ' + option,
  'Summary ' + option
])
const seen = new Set()
const timer = deadline(30, () => [...wanted].filter((k) => !seen.has(k)).join(', '))

const client = new DXLinkWebSocketClient()
client.addErrorListener((e) => console.error('dxlink error', e))
client.setAuthToken(qt.token)
client.connect(qt['dxlink-url'])

const feed = new DXLinkFeed(client, FeedContract.AUTO)
feed.configure({
  acceptAggregationPeriod: 0.1,
  acceptDataFormat: FeedDataFormat.COMPACT,
  acceptEventFields: {
    Quote: ['eventType', 'eventSymbol', 'bidPrice', 'askPrice', 'bidSize', 'askSize'],
    Trade: ['eventType', 'eventSymbol', 'price', 'size'],
    Summary: ['eventType', 'eventSymbol', 'openInterest']
  }
})
feed.addEventListener((events) => {
  for (const e of events) {
    const key = e.eventType + ' ' + e.eventSymbol
    if (e.eventType === 'Quote' && !(typeof e.askPrice === 'number' && e.askPrice > 0))
      fail(`Quote without an ask: ${JSON.stringify(e)}`)
    if (e.eventType === 'Trade' && equities.includes(e.eventSymbol) && !(e.price > 0))
      fail(`Trade without a price: ${JSON.stringify(e)}`)
    if (e.eventType === 'Summary' && !(Number.isInteger(e.openInterest) && e.openInterest >= 0))
      fail(`Summary without an open interest: ${JSON.stringify(e)}`)
    seen.add(key)
  }
  if ([...wanted].every((k) => seen.has(k))) {
    if (client.getConnectionState() !== 'CONNECTED') fail('not connected')
    clearTimeout(timer)
    console.log(`dxlink: received ${seen.size} event streams (${[...seen].join(', ')})`)
    client.close()
    process.exit(0)
  }
})
feed.addSubscriptions([
  ...equities.map((symbol) => ({ type: 'Quote', symbol })),
  ...equities.map((symbol) => ({ type: 'Trade', symbol })),
  { type: 'Quote', symbol: option },
  { type: 'Summary', symbol: option }
])
