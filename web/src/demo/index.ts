// The demo back end as the page loads it: the base module with each
// screen's module plugged in. A screen's module depends on the base one,
// never the other way round.
import { chainInvoke, seedChain } from './chainMock';
import { downloadInvoke, seedDownloads } from './downloadMock';
import { addModule } from './mock';
import { seedTranslate, translateInvoke } from './translateMock';
import { seedVoice, voiceInvoke } from './voiceMock';

addModule('chain', async () => chainInvoke, seedChain);
addModule('download', async () => downloadInvoke, seedDownloads);
addModule('translate', async () => translateInvoke, seedTranslate);
addModule('voice', async () => voiceInvoke, seedVoice);

export * from './mock';
